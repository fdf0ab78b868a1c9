#include "core/base/build_settings.hpp"
