/* Cumulative chi-square probability: P(chi2 <= statistic) for a given number
 * of degrees of freedom, through the regularised lower incomplete gamma
 * function.  Every routine works in double precision on its arguments, except
 * the running term of the series, which is formed in single precision.  A
 * result of exactly -1.0 means that the evaluation did not converge; nothing
 * is printed. */
#ifndef SPOT_DOFPROB_H
#define SPOT_DOFPROB_H

#include <stddef.h>

#include "host/export.h"

SPOT_BEGIN_C

/* Host entry: argv[0] float statistic, argv[1] float degrees of freedom,
 * argv[2] float that receives the probability (or -1.0). */
SPOT_EXPORT int ext_dofprob(int argc, void *argv[]);

/* The host entry over arrays, for callers with many pairs (a ctypes call
 * costs ten times the evaluation): for i < count, p[i] receives what
 * ext_dofprob gives for chi2[i] and dof[i], the same float bit for bit
 * (-1.0 where the evaluation does not converge).  p may be chi2 or dof
 * (each element is read before it is written) but must not overlap them
 * otherwise; a count of 0 reads and writes nothing, and any pointer may then
 * be null. */
SPOT_EXPORT void dofprob_array(const float *chi2, const float *dof, float *p, size_t count);

/* P(dof / 2, chi2 / 2); 0.0 for chi2 <= 0; -1.0 for dof <= 0 or on
 * non-convergence. */
SPOT_EXPORT double dofprob(double chi2, double dof);
/* P(a, x), by the series below a + 1 and the continued fraction above. */
SPOT_EXPORT double igamma_pdf(double a, double x);
/* P(a, x) by the power series; note the order: the point x first. */
SPOT_EXPORT double g_series(double x, double a);
/* Q(a, x) = 1 - P(a, x) by the continued fraction; the point x first. */
SPOT_EXPORT double g_fract(double x, double a);
/* ln Gamma(xx) for xx > 0. */
SPOT_EXPORT double gammaln(double xx);

SPOT_END_C

#endif
