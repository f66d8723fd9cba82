// Files on FAT volumes: FileIO (binary) and TextIOWrapper (text) over one set of
// stream functions.
#include <zephyr/sys/errno_values.h>

#include <cstring>
#include <new>

#include "extmod/vfs_fat.h"
#include "py/argcheck.h"
#include "py/malloc.h"
#include "py/objfun.h"
#include "py/runtime.h"
#include "py/stream.h"

namespace {

// Implements the file objects that opening a path on a FAT volume returns; text and binary files
// share one record layout and one set of read, write and ioctl functions. fat_vfs_open parses the
// mode, refuses writes to a protected volume, allocates the record, opens it in the engine and
// only then sets open. After that the stream layer calls in through the protocol tables, and read,
// write, flush and seek answer EBADF once open is cleared. Close and the finaliser both clear open
// before f_close, so whichever comes first is the one that closes the engine's file.
struct pyb_file_obj_t {
  zv_obj_base_t base;
  bool open;
  bool append;  // every write lands at the end, wherever the position was moved
  FIL fp;
};

pyb_file_obj_t* file(zv_obj_t o) { return zv_obj_to_ptr<pyb_file_obj_t>(zv_stream_native_obj(o)); }

// A short count is no error: at the end of the file f_read leaves n below size, and 0 tells the
// stream layer that nothing is left. Engine failures go back as an errno in errcode beside
// ZV_STREAM_ERROR.
zv_uint_t file_read(zv_obj_t self, void* buf, zv_uint_t size, int* errcode) {
  pyb_file_obj_t* f = file(self);
  if (!f->open) {
    *errcode = Z_EBADF;
    return ZV_STREAM_ERROR;
  }
  UINT n = 0;
  FRESULT res = f_read(&f->fp, buf, UINT(size), &n);
  if (res != FR_OK) {
    *errcode = fresult_to_errno(res);
    return ZV_STREAM_ERROR;
  }
  return n;
}

zv_uint_t file_write(zv_obj_t self, const void* buf, zv_uint_t size, int* errcode) {
  pyb_file_obj_t* f = file(self);
  if (!f->open) {
    *errcode = Z_EBADF;
    return ZV_STREAM_ERROR;
  }
  UINT n = 0;
  FRESULT res = FR_OK;
  // A seek or a read may have moved the position, so it returns to the end first. With size 100
  // and position 40 this seeks to 100; when already there, the engine call is saved.
  if (f->append && f_tell(&f->fp) != f_size(&f->fp)) res = f_lseek(&f->fp, f_size(&f->fp));
  if (res == FR_OK) res = f_write(&f->fp, buf, UINT(size), &n);
  if (res != FR_OK) {
    *errcode = fresult_to_errno(res);
    return ZV_STREAM_ERROR;
  }
  // f_write reports a full volume as FR_OK with fewer bytes than asked, so the count must be
  // compared. The n bytes that did fit stay in the file although the caller sees only ENOSPC.
  if (n != size) {
    *errcode = Z_ENOSPC;
    return ZV_STREAM_ERROR;
  }
  return n;
}

// Drops the result of f_close because fat_vfs_open, its caller, is about to raise an error of its
// own.
void file_close_native(pyb_file_obj_t* f) {
  if (f->open) {
    f->open = false;
    f_close(&f->fp);
    f->fp.cltbl = nullptr;  // the collector takes the map
  }
}

zv_uint_t file_ioctl(zv_obj_t self, zv_uint_t request, uintptr_t arg, int* errcode) {
  pyb_file_obj_t* f = file(self);
  if (request == ZV_STREAM_CLOSE) {
    // Closing twice is harmless.
    if (f->open) {
      // Cleared before f_close so that a failed close is not tried again: a second close then
      // returns 0 and the finaliser finds nothing to do.
      f->open = false;
      FRESULT res = f_close(&f->fp);
      f->fp.cltbl = nullptr;  // the map is garbage now; the collector takes it
      if (res != FR_OK) {
        *errcode = fresult_to_errno(res);
        return ZV_STREAM_ERROR;
      }
    }
    return 0;
  }
  if (!f->open) {
    *errcode = Z_EBADF;
    return ZV_STREAM_ERROR;
  }
  if (request == ZV_STREAM_FLUSH) {
    FRESULT res = f_sync(&f->fp);
    if (res != FR_OK) {
      *errcode = fresult_to_errno(res);
      return ZV_STREAM_ERROR;
    }
    return 0;
  }
  if (request == ZV_STREAM_SEEK) {
    // arg points at a request used both ways: offset and whence come in, and the new position goes
    // back in offset.
    auto* s = reinterpret_cast<zv_stream_seek_t*>(arg);
    long long base = 0;
    switch (s->whence) {
      case 0: base = 0; break;
      case 1: base = (long long)f_tell(&f->fp); break;
      case 2: base = (long long)f_size(&f->fp); break;
      default:
        *errcode = Z_EINVAL;
        return ZV_STREAM_ERROR;
    }
    // Summed as a signed value so that a negative result shows before the cast to the unsigned
    // FSIZE_t. With size 10 and whence 2, offset -4 gives 6, while offset -12 gives -2 and EINVAL.
    long long target = base + (long long)s->offset;
    // A position before the start is refused instead of wrapping to a huge one.
    if (target < 0) {
      *errcode = Z_EINVAL;
      return ZV_STREAM_ERROR;
    }
    FRESULT res = f_lseek(&f->fp, FSIZE_t(target));
    if (res != FR_OK) {
      *errcode = fresult_to_errno(res);
      return ZV_STREAM_ERROR;
    }
    // Read back from the engine instead of copied from target, since f_lseek stops at the end of a
    // file that is open only for reading.
    s->offset = int32_t(f_tell(&f->fp));
    return zv_uint_t(f_tell(&f->fp));
  }
  *errcode = Z_EINVAL;
  return ZV_STREAM_ERROR;
}

// Run by the collector for a file dropped without close, so that cached data and the directory
// entry still get written. Nobody is left to hear of a failure, so the result is ignored.
void file_finalise(zv_obj_t self) {
  pyb_file_obj_t* f = zv_obj_to_ptr<pyb_file_obj_t>(self);
  if (f->open) {
    f->open = false;
    f_close(&f->fp);
  }
}

void file_print(const zv_print_t* print, zv_obj_t self, zv_print_kind_t kind) {
  (void)kind;
  zv_printf(print, "<io.%q %p>", qstr(zv_obj_get_type(self)->name), ZV_OBJ_TO_PTR(self));
}

// The two tables differ only in the fifth field, which is set for text files.
const zv_stream_p_t fileio_stream_p = {0, file_read, file_write, file_ioctl, 0, 0, 0, 0};
const zv_stream_p_t textio_stream_p = {0, file_read, file_write, file_ioctl, 1, 0, 0, 0};

const zv_rom_map_elem_t file_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_read), ZV_ROM_PTR(&zv_stream_read_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_readinto), ZV_ROM_PTR(&zv_stream_readinto_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_readline), ZV_ROM_PTR(&zv_stream_unbuffered_readline_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_readlines), ZV_ROM_PTR(&zv_stream_unbuffered_readlines_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_write), ZV_ROM_PTR(&zv_stream_write_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_flush), ZV_ROM_PTR(&zv_stream_flush_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_close), ZV_ROM_PTR(&zv_stream_close_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_seek), ZV_ROM_PTR(&zv_stream_seek_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_tell), ZV_ROM_PTR(&zv_stream_tell_obj)},
    {ZV_ROM_QSTR(ZV_QSTR___del__), ZV_ROM_PTR(&zv_stream_close_obj)},
    {ZV_ROM_QSTR(ZV_QSTR___enter__), ZV_ROM_PTR(&zv_identity_obj)},
    {ZV_ROM_QSTR(ZV_QSTR___exit__), ZV_ROM_PTR(&zv_stream___exit___obj)},
};
ZV_DEFINE_CONST_DICT(file_locals_dict, file_locals_table);

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_vfs_fat_fileio, ZV_QSTR_FileIO, ZV_TYPEFLAG_ITER_SLOT_IS_STREAM, print, file_print,
    iternext, zv_stream_unbuffered_iter, protocol, &fileio_stream_p, locals_dict, &file_locals_dict);

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_vfs_fat_textio, ZV_QSTR_TextIOWrapper, ZV_TYPEFLAG_ITER_SLOT_IS_STREAM, print,
    file_print, iternext, zv_stream_unbuffered_iter, protocol, &textio_stream_p, locals_dict, &file_locals_dict);

// Each letter adds its access bits and bumps a counter, and the counters decide validity after the
// loop, so order does not matter. "rb+" gives FA_READ | FA_WRITE with text false; "rw" counts two
// kinds and "" has none, so both are rejected. The outputs are written only for a valid mode.
void fat_vfs_parse_mode(const char* mode, BYTE* fa_mode, bool* text) {
  BYTE m = 0;
  int kinds = 0, plus = 0, bt = 0;
  bool is_text = true;
  bool valid = *mode != '\0';
  for (const char* p = mode; *p != '\0'; ++p) {
    switch (*p) {
      case 'r': m |= FA_READ; ++kinds; break;
      case 'w': m |= FA_WRITE | FA_CREATE_ALWAYS; ++kinds; break;
      case 'x': m |= FA_WRITE | FA_CREATE_NEW; ++kinds; break;
      case 'a': m |= FA_WRITE | FA_OPEN_ALWAYS; ++kinds; break;
      case '+': m |= FA_READ | FA_WRITE; ++plus; break;
      case 'b': is_text = false; ++bt; break;
      case 't': is_text = true; ++bt; break;
      default: valid = false; break;
    }
  }
  if (!valid || kinds != 1 || plus > 1 || bt > 1) zv_arg_error_invalid(ZV_QSTR_mode);
  *fa_mode = m;
  *text = is_text;
}

zv_obj_t fat_vfs_open(zv_obj_t vfs_obj, zv_obj_t path_obj, zv_obj_t mode_obj) {
  auto* vfs = zv_obj_to_ptr<fs_user_mount_t>(vfs_obj);
  const char* mode = zv_obj_str_get_str(mode_obj);
  BYTE fa = 0;
  bool text = true;
  fat_vfs_parse_mode(mode, &fa, &text);
  // The mode has passed the parser, so an 'a' in it can only be the append letter.
  bool append = strchr(mode, 'a') != nullptr;
  // Must come before f_open, which for "w" would already truncate an existing file.
  if ((fa & FA_WRITE) != 0 && !fat_vfs_is_writable(vfs)) zv_raise_OSError(Z_EROFS);

  static bool registered = false;
  if (!registered) {
    // Both types are registered before the first file is allocated. If either call fails, the next
    // open tries again.
    registered = zv_obj_register_finaliser(&zv_type_vfs_fat_fileio, file_finalise) &&
                 zv_obj_register_finaliser(&zv_type_vfs_fat_textio, file_finalise);
  }
  const zv_obj_type_t* type = text ? &zv_type_vfs_fat_textio : &zv_type_vfs_fat_fileio;
  auto* f = reinterpret_cast<pyb_file_obj_t*>(zv_obj_malloc_with_finaliser_helper(sizeof(pyb_file_obj_t), type));
  new (&f->fp) FIL();
  const char* path;
  // A bytes path is copied to gain the terminating zero that the engine's C string needs.
  if (zv_obj_is_type(path_obj, &zv_type_bytes)) {
    size_t len;
    const byte* d = zv_obj_str_get_data(path_obj, &len);
    char* s = m_new<char>(len + 1);
    memcpy(s, d, len);
    s[len] = '\0';
    path = s;
  } else {
    path = zv_obj_str_get_str(path_obj);
  }
  FRESULT res = f_open(&vfs->fatfs, &f->fp, path, fa);
  if (res != FR_OK) {
    // f stays marked closed, so its finaliser does nothing.
    zv_obj_t args[2] = {zv_obj_new_small_int(fresult_to_errno(res)), path_obj};
    zv_raise_o(zv_obj_new_exception_args(&zv_type_OSError, 2, args));
  }
  // From here on an f_close is owed, and both the close request and the finaliser go by this flag.
  f->open = true;
  // Limited to plain reading, because a map describes a fixed cluster chain and a writable file
  // can outgrow it.
  if (strcmp(mode, "r") == 0 || strcmp(mode, "rb") == 0 || strcmp(mode, "rt") == 0) {
    // A cluster map makes seeks in big read-only files cheap; without memory the file
    // works without one.
    DWORD probe[2] = {2, 0};
    f->fp.cltbl = probe;
    // The first word of the table gives its capacity and comes back as the size needed. Two words
    // are too few for a file with clusters, so this call serves to learn how much to allocate.
    if (f_lseek(&f->fp, CREATE_LINKMAP) == FR_NOT_ENOUGH_CORE || probe[0] > 2) {
      DWORD need = probe[0];
      auto* map = static_cast<DWORD*>(m_malloc_maybe_without_collect((need + 1) * sizeof(DWORD)));
      f->fp.cltbl = nullptr;
      if (map != nullptr) {
        map[0] = need + 1;
        f->fp.cltbl = map;
        if (f_lseek(&f->fp, CREATE_LINKMAP) != FR_OK) f->fp.cltbl = nullptr;
      }
    } else {
      f->fp.cltbl = nullptr;  // the probe lives on this stack
    }
  } else if (append) {
    // Starting at the end makes tell() report the size right after opening; file_write repeats the
    // move later where needed.
    f->append = true;
    res = f_lseek(&f->fp, f_size(&f->fp));
    if (res != FR_OK) {
      file_close_native(f);
      zv_raise_OSError_fresult(res);
    }
  }
  return zv_obj_from_ptr(f);
}
