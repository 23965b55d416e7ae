#include "nnie_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "SvpSampleCom.h"
#include "mpi_nnie.h"

namespace {

// The delta file: a 152-byte header, PatchNum records of (u32 offset, u32
// length), then DataLen bytes holding the records' bytes back to back.
constexpr size_t kDeltaHeaderSize = 152;
constexpr size_t kSrcNameSize = 64;
constexpr size_t kSrcLenAt = 64;
constexpr size_t kDstLenAt = 68;
constexpr size_t kPatchNumAt = 140;
constexpr size_t kDataLenAt = 148;
constexpr size_t kRecordSize = 8;
// No model comes near this; larger lengths in a delta header are damage.
constexpr int32_t kMaxModelBytes = 256 << 20;
// The delta path has always lived in a 100-byte buffer; a longer one is refused, not cut.
constexpr size_t kDeltaPathSize = 100;

int32_t S32At(const unsigned char* p)
{
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Scoped FILE*.
class File {
public:
    explicit File(FILE* f) : f_(f) {}
    ~File()
    {
        if (f_ != nullptr)
            std::fclose(f_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    FILE* get() const { return f_; }

private:
    FILE* f_;
};

// Bytes of the file from the current position to its end, or -1.
long RemainingBytes(FILE* f)
{
    const long here = std::ftell(f);
    if (here < 0 || std::fseek(f, 0, SEEK_END) != 0)
        return -1;
    const long end = std::ftell(f);
    if (end < 0 || std::fseek(f, here, SEEK_SET) != 0)
        return -1;
    return end - here;
}

// Length of the file at `path`, or -1 when it cannot be opened.
long FileLength(const char* path)
{
    File file(SvpSampleOpenRegularFile(path));
    return file.get() == nullptr ? -1 : RemainingBytes(file.get());
}

void ReleaseModel(ZYL_NNIE_MODEL_S* model)
{
    SvpSampleMemRelease(&model->stModelBuf);
    std::memset(model, 0, sizeof *model);
}

// Steps of the patched read: the unpatched file in a buffer of
// max(SrcfileLen, DstfileLen) bytes, then every record applied. Every length
// and record is checked against the file, the buffer and the data block.
int ReadPatched(char* path, ZYL_NNIE_MODEL_S* model, int hallway_mode)
{
    char delta_path[kDeltaPathSize];
    const int len = std::snprintf(delta_path, sizeof delta_path, "%s.delta", path);
    if (len < 0 || size_t(len) >= sizeof delta_path) {
        std::printf("---read file:%s.delta faild.\n", path);
        std::printf("---error mesg:%s", std::strerror(ENAMETOOLONG));
        return HI_ERR_SVP_NNIE_OPEN_FILE;
    }
    std::printf("---file name:%s\n", delta_path);
    File delta(SvpSampleOpenRegularFile(delta_path));
    if (delta.get() == nullptr) {
        const int err = errno;
        std::printf("---read file:%s faild.\n", delta_path);
        std::printf("---error mesg:%s", std::strerror(err));
        sleep(1);
        return HI_ERR_SVP_NNIE_OPEN_FILE;
    }

    unsigned char header[kDeltaHeaderSize] = {};
    const size_t headers = std::fread(header, sizeof header, 1, delta.get());
    char src_name[kSrcNameSize];
    std::memcpy(src_name, header, sizeof src_name);
    src_name[sizeof src_name - 1] = '\0';
    const int32_t src_len = S32At(header + kSrcLenAt);
    const int32_t dst_len = S32At(header + kDstLenAt);
    const int32_t patch_num = S32At(header + kPatchNumAt);
    const int32_t data_len = S32At(header + kDataLenAt);
    std::printf("fSizeDelta :%d\n", int(headers));
    std::printf("SrcfileName:%s\n", src_name);
    std::printf("DstfileLen:%d\n", dst_len);
    std::printf("current hallway mode:%d\n", hallway_mode);
    if (headers != 1)
        return HI_ERR_SVP_NNIE_READ_FILE;
    if (src_len < 0 || dst_len <= 0 || src_len > kMaxModelBytes || dst_len > kMaxModelBytes || patch_num < 0 ||
        data_len < 0)
        return HI_ERR_SVP_NNIE_BAD_MODEL;
    const long remaining = RemainingBytes(delta.get());
    if (remaining < 0 || uint64_t(patch_num) * kRecordSize + uint64_t(data_len) > uint64_t(remaining))
        return HI_ERR_SVP_NNIE_READ_FILE;
    // Every byte of the patched model comes from the model file or the delta;
    // past them the buffer could only hold zeros. A model that cannot be
    // opened is left to the read below, which reports it.
    const int32_t buf_size = std::max(src_len, dst_len);
    const long model_len = FileLength(path);
    if (model_len >= 0 && uint64_t(buf_size) > uint64_t(model_len) + kDeltaHeaderSize + uint64_t(remaining))
        return HI_ERR_SVP_NNIE_BAD_MODEL;

    // The records and the data are read and checked before the model buffer
    // is allocated: a damaged delta costs no media memory.
    std::vector<unsigned char> records(size_t(patch_num) * kRecordSize);
    std::vector<unsigned char> data(static_cast<size_t>(data_len));
    if ((!records.empty() && std::fread(records.data(), records.size(), 1, delta.get()) != 1) ||
        (!data.empty() && std::fread(data.data(), data.size(), 1, delta.get()) != 1))
        return HI_ERR_SVP_NNIE_READ_FILE;
    uint64_t cursor = 0;
    for (int32_t i = 0; i < patch_num; ++i) {
        const uint32_t offset = static_cast<uint32_t>(S32At(&records[size_t(i) * kRecordSize]));
        const uint32_t length = static_cast<uint32_t>(S32At(&records[size_t(i) * kRecordSize + 4]));
        if (uint64_t(offset) + length > uint64_t(buf_size) || cursor + length > uint64_t(data_len))
            return HI_ERR_SVP_NNIE_BAD_MODEL;
        cursor += length;
    }

    int ret = SvpSampleReadWK_2(path, &model->stModelBuf, buf_size);
    if (ret != 0) {
        std::printf("Error(%#x): read model file(%s) failed\n", ret, path);
        ReleaseModel(model);
        return ret;
    }
    model->stModelBuf.u32Size = static_cast<HI_U32>(dst_len);
    auto* image = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(model->stModelBuf.u64VirAddr));
    cursor = 0;
    for (int32_t i = 0; i < patch_num; ++i) {
        const uint32_t offset = static_cast<uint32_t>(S32At(&records[size_t(i) * kRecordSize]));
        const uint32_t length = static_cast<uint32_t>(S32At(&records[size_t(i) * kRecordSize + 4]));
        if (length != 0)
            std::memcpy(image + offset, data.data() + cursor, length);
        cursor += length;
    }
    return 0;
}

} // namespace

NNIE_MODEL::NNIE_MODEL() : stZylModel()
{
    std::printf("---%s,at %d\n", "model/nnie_model", 10);
}

NNIE_MODEL::~NNIE_MODEL() {}

void NNIE_MODEL::init(char* path, int hallway_mode)
{
    const int ret =
        zyl_load_NNIE_MODEL(path, &stZylModel, SVP_NNIE_ID_0, SVP_SAMPLE_WK_DETECT_NET_CNN, hallway_mode);
    if (ret != 0)
        std::printf("zyl_load_NNIE_MODEL failed,s32Ret:0x%x\n", ret);
    else
        std::printf("---load nnie_model ok!\n");
}

int zyl_load_NNIE_MODEL(char* path, ZYL_NNIE_MODEL_S* model, hiSVP_NNIE_ID_E /*core*/,
                        hiSVP_SAMPLE_WK_DETECT_NET_TYPE_E /*net_type*/, int hallway_mode)
{
    std::printf("---model_path name:%s,hallway_mode:%d\n", path, hallway_mode);
    int ret = 0;
    if (hallway_mode == 0) {
        ret = SvpSampleReadWK(path, &model->stModelBuf);
        if (ret != 0) {
            std::printf("Error(%#x): read model file(%s) failed", ret, path);
            ReleaseModel(model);
            return ret;
        }
    } else {
        ret = ReadPatched(path, model, hallway_mode);
        if (ret != 0)
            return ret;
    }
    ret = HI_MPI_SVP_NNIE_LoadModel(&model->stModelBuf, &model->stModel);
    if (ret != 0) {
        std::printf("Error(%#x): LoadModel from %s failed!", ret, path);
        HI_MPI_SVP_NNIE_UnloadModel(&model->stModel);
        ReleaseModel(model);
        return ret;
    }
    return 0;
}
