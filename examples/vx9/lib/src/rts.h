/* Common declarations of the example run-time library. */
#ifndef RTS_H
#define RTS_H

#include <stddef.h>

#ifdef LARGE
typedef unsigned long rts_size;
#else
typedef unsigned int rts_size;
#endif

#endif
