// x86 rows of the fast paths that every x86-64 machine runs (SSE2).
#ifndef ZV_NCNN_KERNELS_X86_H
#define ZV_NCNN_KERNELS_X86_H

namespace ncnn {
namespace kernel {
namespace x86 {

// Max pooling's column stage at stride 2 for windows of 2 or 3 without
// padding: out[ox] = max of col[2 * ox] .. col[2 * ox + kernel - 1]. Writes
// the leading outputs whose windows lie inside w, four at a time, and returns
// how many; 0 for other windows.
int max_pool_columns_s2(const float* col, int w, int kernel, float* out, int outw);

} // namespace x86
} // namespace kernel
} // namespace ncnn

#endif
