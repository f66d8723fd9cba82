// Firmware-side <errno.h>: the kernel's numbers, not the host's. It stands in front of
// the host C library's header on the firmware's include path, so <cerrno> and every
// library header that asks for <errno.h> see these values.
#ifndef EMBERLYN_LIBC_ERRNO_H
#define EMBERLYN_LIBC_ERRNO_H
// Keeps the host's own header out if something reaches for it after us.
#ifndef _ERRNO_H
#define _ERRNO_H 1
#endif

#include <zephyr/sys/errno_values.h>

// The C library's per-thread errno cell (functions such as strtol set it).
#ifdef __cplusplus
extern "C" int* __errno_location(void) noexcept __attribute__((__const__));
#else
// The C form of the declaration above: C has neither noexcept nor linkage specifications. The
// const attribute lets the compiler call it once and reuse the address within a function.
extern int* __errno_location(void) __attribute__((__const__));
#endif
// Expands to a dereferenced pointer, so errno can be read and assigned like a variable while each
// thread reaches its own cell. The pointer must not be handed to another thread.
#define errno (*__errno_location())

// From here each standard name stands for the kernel's Z_ constant. Kernel code returns values
// such as -Z_EINVAL and firmware tests for -EINVAL; the two match only because of this mapping, so
// a new code needs its Z_ value first and then a line here.
#define EPERM           Z_EPERM
#define ENOENT          Z_ENOENT
#define ESRCH           Z_ESRCH
#define EINTR           Z_EINTR
#define EIO             Z_EIO
#define ENXIO           Z_ENXIO
#define E2BIG           Z_E2BIG
#define ENOEXEC         Z_ENOEXEC
#define EBADF           Z_EBADF
#define ECHILD          Z_ECHILD
// What a timed-out k_thread_join gives, as a negative value.
#define EAGAIN          Z_EAGAIN
#define ENOMEM          Z_ENOMEM
#define EACCES          Z_EACCES
#define EFAULT          Z_EFAULT
#define ENOTBLK         Z_ENOTBLK
// k_thread_join returns this, negated, when the thread is still alive and the caller may not wait.
#define EBUSY           Z_EBUSY
#define EEXIST          Z_EEXIST
#define EXDEV           Z_EXDEV
// The negated result of submitting work to a queue that is not started or is stopping.
#define ENODEV          Z_ENODEV
#define ENOTDIR         Z_ENOTDIR
#define EISDIR          Z_EISDIR
#define EINVAL          Z_EINVAL
#define ENFILE          Z_ENFILE
#define EMFILE          Z_EMFILE
#define ENOTTY          Z_ENOTTY
#define ETXTBSY         Z_ETXTBSY
#define EFBIG           Z_EFBIG
#define ENOSPC          Z_ENOSPC
#define ESPIPE          Z_ESPIPE
#define EROFS           Z_EROFS
#define EMLINK          Z_EMLINK
#define EPIPE           Z_EPIPE
#define EDOM            Z_EDOM
// strtol reports overflow with this name, but the host library stores its own number in the cell.
// A test of errno holds where the host's and the kernel's numbers agree.
#define ERANGE          Z_ERANGE
#define ENOMSG          Z_ENOMSG
#define EIDRM           Z_EIDRM
#define ECHRNG          Z_ECHRNG
#define EL2NSYNC        Z_EL2NSYNC
#define EL3HLT          Z_EL3HLT
#define EL3RST          Z_EL3RST
#define ELNRNG          Z_ELNRNG
#define EUNATCH         Z_EUNATCH
#define ENOCSI          Z_ENOCSI
#define EL2HLT          Z_EL2HLT
#define EDEADLK         Z_EDEADLK
#define ENOLCK          Z_ENOLCK
#define EBADE           Z_EBADE
#define EBADR           Z_EBADR
#define EXFULL          Z_EXFULL
#define ENOANO          Z_ENOANO
#define EBADRQC         Z_EBADRQC
#define EBADSLT         Z_EBADSLT
// Has its own Z_ constant and is not written as an alias of EDEADLK, as it is on most Linux hosts.
// Whether the two are equal is decided by the values header.
#define EDEADLOCK       Z_EDEADLOCK
#define EBFONT          Z_EBFONT
#define ENOSTR          Z_ENOSTR
#define ENODATA         Z_ENODATA
#define ETIME           Z_ETIME
#define ENOSR           Z_ENOSR
#define ENONET          Z_ENONET
#define ENOPKG          Z_ENOPKG
#define EREMOTE         Z_EREMOTE
#define ENOLINK         Z_ENOLINK
#define EADV            Z_EADV
#define ESRMNT          Z_ESRMNT
#define ECOMM           Z_ECOMM
#define EPROTO          Z_EPROTO
#define EMULTIHOP       Z_EMULTIHOP
#define ELBIN           Z_ELBIN
#define EDOTDOT         Z_EDOTDOT
#define EBADMSG         Z_EBADMSG
// Not among the Linux error names, and neither are ENMFILE, EPROCLIM, ENOSHARE and ECASECLASH
// below. Code using them builds against this header but not against the host's.
#define EFTYPE          Z_EFTYPE
#define ENOTUNIQ        Z_ENOTUNIQ
#define EBADFD          Z_EBADFD
#define EREMCHG         Z_EREMCHG
#define ELIBACC         Z_ELIBACC
#define ELIBBAD         Z_ELIBBAD
#define ELIBSCN         Z_ELIBSCN
#define ELIBMAX         Z_ELIBMAX
#define ELIBEXEC        Z_ELIBEXEC
#define ENOSYS          Z_ENOSYS
#define ENMFILE         Z_ENMFILE
#define ENOTEMPTY       Z_ENOTEMPTY
#define ENAMETOOLONG    Z_ENAMETOOLONG
#define ELOOP           Z_ELOOP
#define EOPNOTSUPP      Z_EOPNOTSUPP
#define EPFNOSUPPORT    Z_EPFNOSUPPORT
#define ECONNRESET      Z_ECONNRESET
#define ENOBUFS         Z_ENOBUFS
#define EAFNOSUPPORT    Z_EAFNOSUPPORT
#define EPROTOTYPE      Z_EPROTOTYPE
#define ENOTSOCK        Z_ENOTSOCK
#define ENOPROTOOPT     Z_ENOPROTOOPT
#define ESHUTDOWN       Z_ESHUTDOWN
#define ECONNREFUSED    Z_ECONNREFUSED
#define EADDRINUSE      Z_EADDRINUSE
#define ECONNABORTED    Z_ECONNABORTED
#define ENETUNREACH     Z_ENETUNREACH
#define ENETDOWN        Z_ENETDOWN
#define ETIMEDOUT       Z_ETIMEDOUT
#define EHOSTDOWN       Z_EHOSTDOWN
#define EHOSTUNREACH    Z_EHOSTUNREACH
#define EINPROGRESS     Z_EINPROGRESS
#define EALREADY        Z_EALREADY
#define EDESTADDRREQ    Z_EDESTADDRREQ
#define EMSGSIZE        Z_EMSGSIZE
#define EPROTONOSUPPORT Z_EPROTONOSUPPORT
#define ESOCKTNOSUPPORT Z_ESOCKTNOSUPPORT
#define EADDRNOTAVAIL   Z_EADDRNOTAVAIL
#define ENETRESET       Z_ENETRESET
#define EISCONN         Z_EISCONN
#define ENOTCONN        Z_ENOTCONN
#define ETOOMANYREFS    Z_ETOOMANYREFS
#define EPROCLIM        Z_EPROCLIM
#define EUSERS          Z_EUSERS
#define EDQUOT          Z_EDQUOT
#define ESTALE          Z_ESTALE
// On a Linux host this is the same number as EOPNOTSUPP. Here each takes its own constant, so
// portable code should test for both.
#define ENOTSUP         Z_ENOTSUP
#define ENOMEDIUM       Z_ENOMEDIUM
#define ENOSHARE        Z_ENOSHARE
#define ECASECLASH      Z_ECASECLASH
#define EILSEQ          Z_EILSEQ
#define EOVERFLOW       Z_EOVERFLOW
#define ECANCELED       Z_ECANCELED
#define ENOTRECOVERABLE Z_ENOTRECOVERABLE
#define EOWNERDEAD      Z_EOWNERDEAD
#define ESTRPIPE        Z_ESTRPIPE
// Tied directly to Z_EAGAIN, so it equals EAGAIN by construction. A switch cannot list both as
// cases, since the labels would be duplicates.
#define EWOULDBLOCK     Z_EAGAIN

#endif
