#include "simulator/prefetch/prefetch_window.hpp"
