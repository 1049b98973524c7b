/* Cumulative chi-square probability: P(chi2 <= statistic) for a given number
 * of degrees of freedom, through the regularised lower incomplete gamma
 * function.  Every routine works in double precision on its arguments, except
 * the running term of the series, which is formed in single precision.  A
 * result of exactly -1.0 means that the evaluation did not converge; nothing
 * is printed. */
#ifndef SPOT_DOFPROB_H
#define SPOT_DOFPROB_H

#include "host/export.h"

SPOT_BEGIN_C

/* Host entry: argv[0] float statistic, argv[1] float degrees of freedom,
 * argv[2] float that receives the probability (or -1.0). */
SPOT_EXPORT int ext_dofprob(int argc, void *argv[]);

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
