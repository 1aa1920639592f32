// The classes of data collection, in the order the module registers them: the two sample
// buffers and DataCollector.
#pragma once

#include "python/binding/py.hpp"
#include "python/py_sample_buffers.hpp"

namespace kx::py {

PyTypeObject* data_collector_type_object();

}  // namespace kx::py
