#include "core/build_settings.hpp"
