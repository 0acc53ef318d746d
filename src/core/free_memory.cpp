#include "core/free_memory.h"

#include <malloc.h>

namespace quorvane {

void give_back_free_memory() { malloc_trim(0); }

}  // namespace quorvane
