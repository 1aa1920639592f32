#include "zelko/shared_buffer.hpp"

namespace kx::zelko {

// The two buffers the kit has, made once here.
template class SharedBuffer<Tavi3MotorStatusData>;
template class SharedBuffer<Tavi3TouchData>;

}  // namespace kx::zelko
