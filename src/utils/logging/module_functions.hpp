// Python functions of the logging set-up: get_sdk_version and init_logging.
#pragma once

#include "python/binding/py.hpp"

namespace kx::log {

PyMethodDef* get_sdk_version_def();
PyMethodDef* init_logging_def();

}  // namespace kx::log
