// Embeds the converted networks with the assembler's .incbin, so the build
// does not compile megabytes of array initialisers. ZV_MTCNN_MODEL_DIR is set
// by the build to visage/mtcnn_models.
#include "mtcnn_models.h"

// Each use places the named file's bytes in read-only data at a 16-byte boundary under the symbol
// `sym`, with a marker `sym_end` directly after them. Both symbols are hidden from other shared
// objects. The trailing zero byte gives the end marker storage of its own, so end minus start is
// exactly the file's size. The two extern declarations let C++ code take both addresses.
#define ZV_INCBIN(sym, file)                                              \
    __asm__(".section .rodata\n"                                          \
            ".balign 16\n"                                                \
            ".global " #sym "\n"                                          \
            ".hidden " #sym "\n"                                          \
            ".type " #sym ", %object\n" #sym ":\n"                        \
            ".incbin \"" ZV_MTCNN_MODEL_DIR "/" file "\"\n"               \
            ".size " #sym ", . - " #sym "\n"                              \
            ".global " #sym "_end\n"                                      \
            ".hidden " #sym "_end\n" #sym "_end:\n"                       \
            ".byte 0\n"                                                   \
            ".previous\n");                                               \
    extern "C" __attribute__((visibility("hidden"))) const unsigned char sym[]; \
    extern "C" __attribute__((visibility("hidden"))) const unsigned char sym##_end[]

// Every network gets two embedded blobs, the param description and the weights, so GetMtcnnModel
// can hand out both with their sizes.
ZV_INCBIN(zv_mtcnn_pnet_param, "pnet.param.bin");
ZV_INCBIN(zv_mtcnn_pnet_bin, "pnet.bin");
ZV_INCBIN(zv_mtcnn_rnet_param, "rnet.param.bin");
ZV_INCBIN(zv_mtcnn_rnet_bin, "rnet.bin");
ZV_INCBIN(zv_mtcnn_onet_param, "onet.param.bin");
ZV_INCBIN(zv_mtcnn_onet_bin, "onet.bin");

namespace {

// Byte count between a start symbol and its end marker, which the assembler places directly after
// the embedded file.
size_t Size(const unsigned char* begin, const unsigned char* end)
{
    return size_t(end - begin);
}

} // namespace

// Any value other than the first two enumerators, kONet included, leaves the switch and gets the
// O-Net pair, so each call returns non-null pointers with their sizes.
MtcnnModel GetMtcnnModel(MtcnnNet net)
{
    switch (net) {
    case MtcnnNet::kPNet:
        return {zv_mtcnn_pnet_param, Size(zv_mtcnn_pnet_param, zv_mtcnn_pnet_param_end), zv_mtcnn_pnet_bin,
                Size(zv_mtcnn_pnet_bin, zv_mtcnn_pnet_bin_end)};
    case MtcnnNet::kRNet:
        return {zv_mtcnn_rnet_param, Size(zv_mtcnn_rnet_param, zv_mtcnn_rnet_param_end), zv_mtcnn_rnet_bin,
                Size(zv_mtcnn_rnet_bin, zv_mtcnn_rnet_bin_end)};
    case MtcnnNet::kONet:
        break;
    }
    return {zv_mtcnn_onet_param, Size(zv_mtcnn_onet_param, zv_mtcnn_onet_param_end), zv_mtcnn_onet_bin,
            Size(zv_mtcnn_onet_bin, zv_mtcnn_onet_bin_end)};
}
