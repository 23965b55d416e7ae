/*
 * Fixed-width names for the platform's integer, character, floating and void types, a two-valued
 * boolean enum, and the success, failure and null constants its calls return.
 */
#ifndef HI_TYPE_H
#define HI_TYPE_H

// Basic types of the media platform's interface.

#include <stdint.h>

typedef unsigned char HI_U8;
typedef unsigned short HI_U16;
typedef unsigned int HI_U32;
typedef uint64_t HI_U64;
typedef signed char HI_S8;
typedef short HI_S16;
typedef int HI_S32;
typedef int64_t HI_S64;
typedef char HI_CHAR;
typedef float HI_FLOAT;
typedef double HI_DOUBLE;
typedef void HI_VOID;

typedef enum { HI_FALSE = 0, HI_TRUE = 1 } HI_BOOL;

#define HI_SUCCESS 0
#define HI_FAILURE (-1)
#define HI_NULL 0

#endif // HI_TYPE_H
