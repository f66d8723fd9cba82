// Import of modules from files on the mounted volumes.
#pragma once

#include "py/obj.h"

// The module for dotted `name` loaded from files (each part once, then kept), as
// `import` binds it: the top package, or with a non-empty fromlist the leaf. Null when
// the first part has no file; ImportError when a later part is missing.
zv_obj_t zv_import_from_files(qstr name, zv_obj_t fromlist);
