/* Build settings of libusb-1.0.dll for MinGW-w64; stands in for what its configure
 * script would write on a mingw host. */
#ifndef QUORVEL_LIBUSB_CONFIG_H
#define QUORVEL_LIBUSB_CONFIG_H

/* Windows Vista is the oldest system the Windows backend supports. */
#define _WIN32_WINNT 0x0600

#define PLATFORM_WINDOWS 1

/* Exports come from libusb-1.0.def, so no visibility attribute is needed on PE. */
#define DEFAULT_VISIBILITY

#define PRINTF_FORMAT(a, b) __attribute__((__format__(__gnu_printf__, a, b)))

/* Messages stay available through libusb_set_option(LIBUSB_OPTION_LOG_LEVEL). */
#define ENABLE_LOGGING 1

/* MinGW-w64's <time.h> declares struct timespec. */
#define HAVE_STRUCT_TIMESPEC 1
#define HAVE_SYS_TIME_H 1

#endif
