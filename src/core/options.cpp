// The options record has no code of its own: this unit keeps its room a
// library and checks that the header compiles on its own.
#include "core/options.hpp"
