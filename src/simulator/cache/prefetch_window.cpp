#include "simulator/cache/prefetch_window.hpp"
