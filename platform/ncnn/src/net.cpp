// Binary param and weight loaders, the graph, and the extractor.
#include "net.h"

#include "layer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace ncnn {

namespace {

// Value every param file must start with.
constexpr int32_t kMagic = 7767517;
// Id that ends a layer's parameter list.
constexpr int32_t kParamEnd = -233;
// Array ids lie at or below this base: id kArrayBase − n denotes array n, so −23305 is id 5.
constexpr int64_t kArrayBase = -23300;
// Smallest layer record: type, bottom count, top count, end marker.
constexpr size_t kMinLayerBytes = 16;
// Stand-in length for data compiled into the program, which is trusted.
constexpr size_t kTrustedLength = static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max());

} // namespace

// Assembles the four bytes as little-endian, whatever the host order, and copies the bits into a
// signed value. With fewer than four bytes left it fails without moving.
bool ByteReader::read_i32(int32_t& v)
{
    if (remaining() < 4)
        return false;
    uint32_t u = static_cast<uint32_t>(data_[pos_]) | static_cast<uint32_t>(data_[pos_ + 1]) << 8 |
                 static_cast<uint32_t>(data_[pos_ + 2]) << 16 | static_cast<uint32_t>(data_[pos_ + 3]) << 24;
    std::memcpy(&v, &u, 4);
    pos_ += 4;
    return true;
}

bool ByteReader::read_f32(float* dst, size_t count)
{
    // Compared by division so that count × 4 can't overflow.
    if (count > remaining() / 4)
        return false;
    // Weights are little-endian float32, as on every target of this project.
    if (count > 0)
        std::memcpy(dst, data_ + pos_, count * 4);
    pos_ += count * 4;
    return true;
}

// Reads id and value pairs up to the end marker, and a later repeat of an id replaces the earlier
// entry. Truncated data or an out-of-range id returns −1.
int ParamDict::read(ByteReader& r)
{
    for (;;) {
        int32_t id = 0;
        if (!r.read_i32(id))
            return -1;
        if (id == kParamEnd)
            return 0;
        if (id <= kArrayBase) {
            const int64_t real = kArrayBase - static_cast<int64_t>(id);
            int32_t count = 0;
            // count is bounded by the bytes left, so each item read below succeeds.
            if (real >= kMaxId || !r.read_i32(count) || count < 0 || static_cast<size_t>(count) > r.remaining() / 4)
                return -1;
            // No layer of the subset takes an array; the layer refuses it, so
            // the items are only stepped over here.
            for (int32_t i = 0; i < count; i++) {
                int32_t item = 0;
                r.read_i32(item);
            }
            // Marked as an array with no value, so get returns the default and only_scalars
            // rejects the id.
            entries_[real] = Entry{true, true, 0};
            continue;
        }
        if (id < 0 || id >= kMaxId)
            return -1;
        int32_t word = 0;
        if (!r.read_i32(word))
            return -1;
        uint32_t u = 0;
        std::memcpy(&u, &word, 4);
        // The raw word is kept, and get reinterprets it as an int or a float on demand.
        entries_[id] = Entry{true, false, u};
    }
}

int ParamDict::get(int id, int def) const
{
    if (id < 0 || id >= kMaxId || !entries_[id].present || entries_[id].is_array)
        return def;
    int32_t v = 0;
    std::memcpy(&v, &entries_[id].word, 4);
    return v;
}

float ParamDict::get(int id, float def) const
{
    if (id < 0 || id >= kMaxId || !entries_[id].present || entries_[id].is_array)
        return def;
    float v = 0.f;
    std::memcpy(&v, &entries_[id].word, 4);
    return v;
}

// False if any present id is an array or is missing from allowed; absent ids never fail.
bool ParamDict::only_scalars(std::initializer_list<int> allowed) const
{
    for (int id = 0; id < kMaxId; id++) {
        if (!entries_[id].present)
            continue;
        if (entries_[id].is_array || std::find(allowed.begin(), allowed.end(), id) == allowed.end())
            return false;
    }
    return true;
}

// Weight arrays carry a 4-byte tag before the floats, while bias arrays are read untagged. The
// count is checked before resize, so a bogus count can't allocate beyond the data.
int ModelBin::load(std::vector<float>& dst, size_t count, bool tagged)
{
    if (tagged) {
        int32_t tag = 0;
        // Only raw float32 arrays (tag 0) are supported.
        if (!r_.read_i32(tag) || tag != 0)
            return -1;
    }
    if (count > r_.remaining() / 4)
        return -1;
    dst.resize(count);
    return r_.read_f32(dst.data(), count) ? 0 : -1;
}

struct Net::Graph {
    std::vector<std::unique_ptr<Layer>> layers;
    // producer[blob] is the index of the layer that writes the blob; once load_param succeeds,
    // every blob has one.
    std::vector<int> producer;
    // consumers[blob] counts the bottom slots that read the blob, so a layer that reads it twice
    // counts twice.
    std::vector<int> consumers;
    // For each layer, the PReLU layer that alone reads its one output, or -1.
    std::vector<int> prelu_after;
    // For each layer, the element-wise sum that alone reads its one output
    // (-1 for none) and the sum's other operand.
    struct SumAfter {
        int layer = -1;
        int other = -1;
    };
    std::vector<SumAfter> sum_after;
    // Set once load_model succeeds; a second load_model is then refused.
    bool weights_loaded = false;
};

Net::Net() = default;
Net::~Net() = default;

void Net::clear()
{
    graph_.reset();
}

size_t Net::layer_count() const
{
    return graph_ ? graph_->layers.size() : 0;
}

size_t Net::blob_count() const
{
    return graph_ ? graph_->producer.size() : 0;
}

int Net::load_param(const unsigned char* mem)
{
    // The reader here is bounded only by the largest ptrdiff_t, so the memory must hold a
    // well-formed file.
    return load_param(mem, kTrustedLength);
}

int Net::load_model(const unsigned char* mem)
{
    return load_model(mem, kTrustedLength);
}

int Net::load_param(const unsigned char* mem, size_t size)
{
    // Clears first, so any failure below leaves no graph, and load_model then refuses.
    clear();
    if (mem == nullptr)
        return -1;
    ByteReader r(mem, size);
    int32_t magic = 0;
    int32_t layer_count = 0;
    int32_t blob_count = 0;
    if (!r.read_i32(magic) || magic != kMagic || !r.read_i32(layer_count) || !r.read_i32(blob_count))
        return -1;
    // Every layer needs a record and every blob a top index naming it.
    if (layer_count <= 0 || blob_count <= 0 || static_cast<size_t>(layer_count) > r.remaining() / kMinLayerBytes ||
        static_cast<size_t>(blob_count) > r.remaining() / 4)
        return -1;

    // Both counts were bounded by the bytes left, so these allocations stay in proportion to the
    // input.
    auto g = std::make_unique<Graph>();
    g->layers.reserve(static_cast<size_t>(layer_count));
    g->producer.assign(static_cast<size_t>(blob_count), -1);
    g->consumers.assign(static_cast<size_t>(blob_count), 0);
    for (int32_t li = 0; li < layer_count; li++) {
        int32_t type = 0;
        int32_t nb = 0;
        int32_t nt = 0;
        if (!r.read_i32(type) || !r.read_i32(nb) || !r.read_i32(nt))
            return -1;
        std::unique_ptr<Layer> layer = create_layer(type);
        if (!layer || nb < 0 || nt < 0 || !layer->accepts_io(static_cast<size_t>(nb), static_cast<size_t>(nt)) ||
            static_cast<size_t>(nb) + static_cast<size_t>(nt) > r.remaining() / 4)
            return -1;
        // Layers come in an order where each bottom was produced before.
        for (int32_t i = 0; i < nb; i++) {
            int32_t b = 0;
            // A bottom must already have a producer. This forces topological order and rules out
            // cycles and reads of undefined blobs.
            if (!r.read_i32(b) || b < 0 || b >= blob_count || g->producer[b] < 0)
                return -1;
            layer->bottoms.push_back(b);
            g->consumers[b]++;
        }
        for (int32_t i = 0; i < nt; i++) {
            int32_t t = 0;
            // A top that already has a producer is refused, so each blob is written by exactly one
            // layer.
            if (!r.read_i32(t) || t < 0 || t >= blob_count || g->producer[t] >= 0)
                return -1;
            layer->tops.push_back(t);
            g->producer[t] = li;
        }
        ParamDict pd;
        // The parameters follow the blob lists, and the layer validates them in its load_param.
        if (pd.read(r) != 0 || layer->load_param(pd) != 0)
            return -1;
        g->layers.push_back(std::move(layer));
    }
    // A blob that no layer writes makes the file invalid.
    if (std::find(g->producer.begin(), g->producer.end(), -1) != g->producer.end())
        return -1;
    g->prelu_after.assign(g->layers.size(), -1);
    for (size_t li = 0; li < g->layers.size(); li++) {
        const Layer& l = *g->layers[li];
        // The fuse candidate is a one-input PReLU whose input nobody else reads and whose producer
        // writes only that blob. prelu_after then maps that producer to the PReLU.
        if (l.type == LayerType::PReLU && l.bottoms.size() == 1 && g->consumers[l.bottoms[0]] == 1 &&
            g->layers[g->producer[l.bottoms[0]]]->tops.size() == 1)
            g->prelu_after[g->producer[l.bottoms[0]]] = static_cast<int>(li);
    }
    g->sum_after.assign(g->layers.size(), Graph::SumAfter{});
    for (size_t li = 0; li < g->layers.size(); li++) {
        const Layer& l = *g->layers[li];
        // A sum that reads one blob twice is skipped.
        if (l.type != LayerType::Eltwise || l.bottoms.size() != 2 || l.bottoms[0] == l.bottoms[1])
            continue;
        for (int i = 0; i < 2; i++) {
            const int b = l.bottoms[i];
            // Each operand read only by the sum and made by a one-top producer records the sum and
            // the other operand, so both producers may get entries.
            if (g->consumers[b] == 1 && g->layers[g->producer[b]]->tops.size() == 1)
                g->sum_after[g->producer[b]] = Graph::SumAfter{static_cast<int>(li), l.bottoms[1 - i]};
        }
    }
    graph_ = std::move(g);
    // On success, returns the bytes consumed, capped at the int maximum.
    return static_cast<int>(std::min<size_t>(r.consumed(), std::numeric_limits<int>::max()));
}

int Net::load_model(const unsigned char* mem, size_t size)
{
    // Needs a loaded graph without weights, and null memory only with size 0. Any failure clears
    // the graph, so the params must be loaded again.
    if (!graph_ || graph_->weights_loaded || (mem == nullptr && size > 0)) {
        clear();
        return -1;
    }
    static const unsigned char kNoData = 0;
    // A static byte gives the reader a non-null pointer when there is no data.
    ByteReader r(mem ? mem : &kNoData, mem ? size : 0);
    ModelBin mb(r);
    Graph& g = *graph_;
    for (auto& layer : g.layers) {
        // Layers read their weights in file order, each starting where the previous one stopped.
        if (layer->load_model(mb) != 0 || layer->create_pipeline(opt) != 0) {
            clear();
            return -1;
        }
    }
    // Check the weights against the shapes the declared inputs give.
    std::vector<Shape> shapes(g.producer.size());
    for (auto& layer : g.layers) {
        std::vector<Shape> in;
        bool known = true;
        for (int b : layer->bottoms) {
            in.push_back(shapes[b]);
            known = known && shapes[b].known();
        }
        if (!known)
            continue;
        std::vector<Shape> out;
        // A shape error, a wrong output count or a blob over the size limit rejects the whole
        // model.
        if (layer->infer_shape(in, out) != 0 || out.size() != layer->tops.size() ||
            !std::all_of(out.begin(), out.end(), [](const Shape& s) { return s.within_limit(); })) {
            clear();
            return -1;
        }
        for (size_t i = 0; i < out.size(); i++)
            shapes[layer->tops[i]] = out[i];
    }
    g.weights_loaded = true;
    return static_cast<int>(std::min<size_t>(r.consumed(), std::numeric_limits<int>::max()));
}

Extractor Net::create_extractor() const
{
    return Extractor(this);
}

// Each extractor has its own blob slots. pending_uses_ starts as the graph's consumer counts, and
// light mode counts it down.
Extractor::Extractor(const Net* net) : net_(net), opt_(net->opt)
{
    if (net_->graph_) {
        blobs_.resize(net_->graph_->producer.size());
        pending_uses_ = net_->graph_->consumers;
    }
}

void Extractor::set_light_mode(bool enable)
{
    opt_.lightmode = enable;
}

int Extractor::input(int blob_index, const Mat& in)
{
    // Any blob may be set, not only an Input's top, and its shape is not checked here.
    if (blob_index < 0 || static_cast<size_t>(blob_index) >= blobs_.size() || in.empty())
        return -1;
    blobs_[blob_index] = in;
    return 0;
}

int Extractor::extract(int blob_index, Mat& feat)
{
    const Net::Graph* g = net_->graph_.get();
    // Fails before the weights are loaded, or when the blob slots don't match the graph's blob
    // count.
    if (!g || !g->weights_loaded || blobs_.size() != g->producer.size() || blob_index < 0 ||
        static_cast<size_t>(blob_index) >= blobs_.size())
        return -1;
    // A blob already present, whether given or computed earlier, is returned without running
    // anything.
    if (blobs_[blob_index].empty()) {
        // Mark the layers the blob depends on, walking back to blobs at hand.
        std::vector<char> needed(g->layers.size(), 0);
        std::vector<int> todo{blob_index};
        // first becomes the lowest needed layer, where the forward pass starts.
        size_t first = g->layers.size();
        while (!todo.empty()) {
            const int b = todo.back();
            todo.pop_back();
            // Reaching an Input layer means a needed input was never given, so extraction fails.
            const int li = g->producer[b];
            if (needed[li])
                continue;
            const Layer& layer = *g->layers[li];
            if (layer.type == LayerType::Input)
                return -1;
            needed[li] = 1;
            first = std::min(first, static_cast<size_t>(li));
            for (int bb : layer.bottoms)
                if (blobs_[bb].empty())
                    todo.push_back(bb);
        }
        // Layers are stored in dependency order, so one ascending pass runs them.
        // The two lists serve every layer; each starts empty, so that the last
        // layer's inputs are let go before the next one looks for sole owners.
        std::vector<Mat> in;
        std::vector<Mat> out;
        for (size_t li = first; li < g->layers.size(); li++) {
            in.clear();
            out.clear();
            if (!needed[li])
                continue;
            const Layer& layer = *g->layers[li];
            // The in-place path needs light mode, one bottom and one top, this layer as the blob's
            // last reader, and storage held by no one else.
            if (opt_.lightmode && layer.bottoms.size() == 1 && layer.tops.size() == 1 &&
                pending_uses_[layer.bottoms[0]] == 1 && detail::sole_owner(blobs_[layer.bottoms[0]])) {
                // Last reader of a blob nobody else holds: overwrite it instead of allocating.
                Mat blob = std::move(blobs_[layer.bottoms[0]]);
                const int r = layer.forward_inplace(blob, opt_);
                // On any nonzero result the blob is put back and the layer runs the normal way
                // below.
                if (r == 0) {
                    pending_uses_[layer.bottoms[0]] = 0;
                    blobs_[layer.tops[0]] = std::move(blob);
                    continue;
                }
                blobs_[layer.bottoms[0]] = std::move(blob);
            }
            for (int b : layer.bottoms) {
                in.push_back(blobs_[b]);
                // In light mode a slot is released once its last reader has taken the blob, so the
                // copy in in may then be its only holder.
                if (opt_.lightmode && --pending_uses_[b] <= 0)
                    blobs_[b].release();
            }
            // Light mode never keeps a blob its last reader has consumed, so
            // a PReLU run with its only input's producer leaves nothing out.
            const int act = g->prelu_after[li];
            // This layer's output must have one read pending, the PReLU's, and the PReLU must
            // still be needed.
            if (act >= 0 && opt_.lightmode && needed[act] && pending_uses_[layer.tops[0]] == 1) {
                const int r = layer.forward_with_prelu(in, out, *g->layers[act], opt_);
                // A negative result is a failure. A positive result or a wrong output count means
                // the fused path declined, and the plain forward runs instead.
                if (r < 0)
                    return -1;
                if (r == 0 && out.size() == 1) {
                    // The PReLU is marked done so that the loop skips it, and its top receives the
                    // fused result.
                    needed[act] = 0;
                    pending_uses_[layer.tops[0]] = 0;
                    blobs_[g->layers[act]->tops[0]] = std::move(out[0]);
                    continue;
                }
                out.clear();
            }
            // The same for a sum, which takes the result in its other
            // operand's storage when that operand has no other reader left.
            const Net::Graph::SumAfter sum = g->sum_after[li];
            // sole_owner is false for an empty slot, so an operand not yet computed falls through
            // to the plain forward.
            if (sum.layer >= 0 && opt_.lightmode && needed[sum.layer] && pending_uses_[layer.tops[0]] == 1 &&
                pending_uses_[sum.other] == 1 && detail::sole_owner(blobs_[sum.other])) {
                Mat acc = std::move(blobs_[sum.other]);
                const int r = layer.forward_sum_into(in, acc, opt_);
                if (r < 0)
                    return -1;
                if (r == 0) {
                    // As with the PReLU, the sum is marked done and both operands' pending reads
                    // drop to zero.
                    needed[sum.layer] = 0;
                    pending_uses_[layer.tops[0]] = 0;
                    pending_uses_[sum.other] = 0;
                    blobs_[g->layers[sum.layer]->tops[0]] = std::move(acc);
                    continue;
                }
                // When the sum declines, the operand goes back to its slot.
                blobs_[sum.other] = std::move(acc);
            }
            // The plain path must yield one Mat per top.
            if (layer.forward(in, out, opt_) != 0 || out.size() != layer.tops.size())
                return -1;
            for (size_t i = 0; i < out.size(); i++)
                blobs_[layer.tops[i]] = std::move(out[i]);
        }
    }
    // feat receives the blob, and an empty result reports −1.
    feat = blobs_[blob_index];
    return feat.empty() ? -1 : 0;
}

} // namespace ncnn
