/* The array toolkit: two-dimensional int and float arrays held as a table of
 * separately allocated rows, with builders, conversions, printing, selection,
 * sorting and small linear algebra.  Exported, under these plain C names, by
 * libdofprob, liboptcut and libnbrsum.
 *
 * Records are passed and returned by value; a copy shares the rows of the
 * record it was copied from.  Every record a routine returns is new and is
 * released once, by Delete or FDelete.  A routine that meets an undefined
 * record prints one line on standard output and returns a defined record
 * filled with -3; nothing is thrown and no error code is returned. */
#ifndef SPOT_ARRAYKIT_H
#define SPOT_ARRAYKIT_H

#include "host/export.h"

SPOT_BEGIN_C

/* Element (i, j) is data[j][i]: row j holds xsize elements.  defined is 1 while
 * the record holds storage and 0 for a record that holds none. */
typedef struct Array {
  int **data;
  int xsize;
  int ysize;
  int defined;
} Array;

typedef struct FArray {
  float **data;
  int xsize;
  int ysize;
  int defined;
} FArray;

/* Records and scalar helpers. */
SPOT_EXPORT Array CreateArray(int xsize, int ysize);
SPOT_EXPORT FArray CreateFArray(int xsize, int ysize);
SPOT_EXPORT void Delete(Array a);
SPOT_EXPORT void FDelete(FArray a);
SPOT_EXPORT int max2(int a, int b);
SPOT_EXPORT int min2(int a, int b);
SPOT_EXPORT int min4(int a, int b, int c, int d);
/* The float fmax is declared in arraykit/fmax.h: it shares its C name with
 * the math library's double fmax, and this header composes with <cmath>. */
SPOT_EXPORT float fmin2(float a, float b);
SPOT_EXPORT float fmin4(float a, float b, float c, float d);
SPOT_EXPORT float sqr(float x);

/* Builders, conversions and printing. */
SPOT_EXPORT Array Indgen1(int n);
SPOT_EXPORT Array Indgen2(int xsize, int ysize);
SPOT_EXPORT Array Replicate(int value, int n);
SPOT_EXPORT int FixInt(double value);
SPOT_EXPORT Array CopyArray(Array source, int x0, int x1, int y0, int y1);
SPOT_EXPORT void ConvertToFloat(Array source, FArray destination);
SPOT_EXPORT void ConvertToArray(FArray source, Array destination);
SPOT_EXPORT void PrintArray(Array a);
SPOT_EXPORT void PrintFArray(FArray a);

/* Selection and sorting; an index list is a one-row Array of row-major
 * indices (y * xsize + x). */
SPOT_EXPORT Array Where(Array a, int *count);
SPOT_EXPORT Array ArrayGT(Array a, int threshold);
SPOT_EXPORT Array ArrayEQ(Array a, int value);
SPOT_EXPORT Array IndSort(Array a);
SPOT_EXPORT Array CopyArrayFromArrayInd(Array source, Array indices);
SPOT_EXPORT Array Wheresub(Array indices, Array shape);

/* Matrix products and LU decomposition.  The LU routines work on row-pointer
 * tables indexed 1..n (entry 0 of the table and of each row is unused). */
SPOT_EXPORT Array MultiplyArray(Array a, Array b);
SPOT_EXPORT Array DieseArray(Array a, Array b);
SPOT_EXPORT void ludcmp(float **a, int n, int *pivots, float *d);
SPOT_EXPORT void lubksb(float **a, int n, int *pivots, float *b);

SPOT_END_C

#endif
