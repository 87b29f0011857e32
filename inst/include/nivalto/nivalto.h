// nivalto's exact distance kernels, free of R: include this header (LinkingTo:
// nivalto) to compute the same distances, to the bit, from C++.
#ifndef NIVALTO_NIVALTO_H
#define NIVALTO_NIVALTO_H

#include "common.h"
#include "euclidean_nearest.h"
#include "euclidean_pairwise.h"
#include "gower.h"
#include "mahalanobis_nearest.h"
#include "mahalanobis_pairwise.h"
#include "mahalanobis_pruned.h"
#include "nearest_index.h"
#include "nearest_scan.h"
#include "quadratic_forms.h"
#include "rows.h"
#include "whitening.h"

#endif
