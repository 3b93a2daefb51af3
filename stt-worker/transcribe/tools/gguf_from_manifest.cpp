// Writes a GGUF file with ggml's own writer from a plain manifest and a file of raw floats, so that
// model converters in Python need no GGUF writer of their own.
//
//   gguf_from_manifest MANIFEST DATA OUT
//
// Manifest lines (whitespace-separated; strings may not contain spaces):
//   str  KEY VALUE
//   u32  KEY VALUE
//   i32s KEY VALUE...          an int32 array
//   f32  NAME NE0 [NE1 ...]    an F32 tensor, extents fastest first; its values are the next
//                              NE0*NE1*... little-endian floats of DATA
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace {

int fail(const std::string &message) {
    std::cerr << "gguf_from_manifest: " << message << "\n";
    return 1;
}

struct Tensor {
    std::string name;
    std::vector<int64_t> ne;
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) return fail("usage: gguf_from_manifest MANIFEST DATA OUT");
    std::ifstream manifest(argv[1]);
    std::ifstream data(argv[2], std::ios::binary);
    if (!manifest || !data) return fail("cannot open the manifest or the data file");

    gguf_context *gguf = gguf_init_empty();
    std::vector<Tensor> tensors;
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream in(line);
        std::string kind, key;
        if (!(in >> kind)) continue;
        if (!(in >> key)) return fail("missing key in: " + line);
        if (kind == "str") {
            std::string value;
            in >> value;
            gguf_set_val_str(gguf, key.c_str(), value.c_str());
        } else if (kind == "u32") {
            uint32_t value = 0;
            if (!(in >> value)) return fail("bad u32 in: " + line);
            gguf_set_val_u32(gguf, key.c_str(), value);
        } else if (kind == "i32s") {
            std::vector<int32_t> values;
            int32_t v = 0;
            while (in >> v) values.push_back(v);
            gguf_set_arr_data(gguf, key.c_str(), GGUF_TYPE_INT32, values.data(), values.size());
        } else if (kind == "f32") {
            Tensor t{key, {}};
            int64_t e = 0;
            while (in >> e) t.ne.push_back(e);
            if (t.ne.empty() || t.ne.size() > 4) return fail("bad extents in: " + line);
            tensors.push_back(t);
        } else {
            return fail("unknown entry: " + line);
        }
    }

    ggml_init_params ip{};
    ip.mem_size = tensors.size() * ggml_tensor_overhead() + 1024;
    ip.no_alloc = false;
    size_t bytes = 0;
    for (const Tensor &t : tensors) {
        size_t n = 1;
        for (int64_t e : t.ne) n *= static_cast<size_t>(e);
        bytes += n * sizeof(float) + GGML_MEM_ALIGN;
    }
    ip.mem_size += bytes;
    ggml_context *ctx = ggml_init(ip);
    for (const Tensor &t : tensors) {
        ggml_tensor *tensor = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(t.ne.size()), t.ne.data());
        ggml_set_name(tensor, t.name.c_str());
        data.read(static_cast<char *>(tensor->data), static_cast<std::streamsize>(ggml_nbytes(tensor)));
        if (!data) return fail("data file too short at tensor " + t.name);
        gguf_add_tensor(gguf, tensor);
    }
    if (data.peek() != std::char_traits<char>::eof()) return fail("data file longer than the tensors");
    const bool ok = gguf_write_to_file(gguf, argv[3], false);
    gguf_free(gguf);
    ggml_free(ctx);
    return ok ? 0 : fail(std::string("cannot write ") + argv[3]);
}
