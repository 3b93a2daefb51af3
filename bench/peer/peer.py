"""The cohere_v2 family in PyTorch float32 eager: the peer that the engine's benchmark is measured against.

It loads the same model file the engine loads (8-bit blocks widened to float32, half-precision values
as stored), takes every size from the file, computes the engine's front end, runs the conformer
encoder and decodes greedily with a key-value cache, one token per step. The architecture is the
small model's (tools/small_model/model.py); only the cached decoding lives here.

Run it with Debian's /usr/bin/python3 (python3-torch). In its own process only, set
OMP_WAIT_POLICY=PASSIVE: torch's OpenMP threads and OpenBLAS's otherwise spin against each other.

    peer.py MODEL.gguf CLIP --threads 2 --tokens 30 [--iterations 3]   # timings, JSON on stdout
    peer.py MODEL.gguf CLIP... --transcribe                           # greedy tokens and text per clip

CLIP is a 16 kHz mono WAV file (16-bit) or raw little-endian float32 samples (".f32").
"""
import argparse
import json
import os
import resource
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "small_model"))
import model as family  # noqa: E402
from gguf_reader import GgufError, GgufReader  # noqa: E402

K = "stt.cohere_v2."

# What the family's files must say: the peer computes nothing else.
REQUIRED = {
    K + "encoder.ffn_act": "swiglu_silu", K + "encoder.norm": "rms_norm", K + "encoder.rope_style": "neox",
    K + "encoder.conv_act": "silu", K + "encoder.subsampling_act": "silu",
    K + "decoder.mlp_bias": False, K + "decoder.attention_bias": False, K + "decoder.tied_head": True,
    K + "decoder.rope_style": "neox", "stt.frontend.type": "mel", "stt.frontend.window": "hann",
    "stt.frontend.normalize": "per_feature",
}
# Present only when they differ from the family's default.
OPTIONAL = {K + "encoder.attention_bias": False, K + "encoder.qk_norm": True, "stt.frontend.pad_mode": "constant"}

# Model file names of the tensors whose names in the PyTorch modules differ.
FILE_NAMES = {
    "frontend.filterbank": "frontend.mel_filterbank",
    "frontend.window_values": "frontend.window",
    "dec.token.weight": "dec.embed.token.weight",
}
BATCH_NORM = {"bn_weight": "bn.weight", "bn_bias": "bn.bias", "bn_mean": "bn.running_mean", "bn_var": "bn.running_var"}


def file_name(name):
    if name in FILE_NAMES:
        return FILE_NAMES[name]
    head, _, last = name.rpartition(".")
    return head + "." + BATCH_NORM[last] if last in BATCH_NORM else name


def config_from_file(r):
    for key, want in REQUIRED.items():
        if r.key(key) != want:
            raise GgufError("%s is %r; this peer computes only %r" % (key, r.key(key), want))
    for key, want in OPTIONAL.items():
        if r.key(key, want) != want:
            raise GgufError("%s is %r; this peer computes only %r" % (key, r.key(key), want))

    def u(name):
        v = r.key(K + name)
        if not isinstance(v, int) or isinstance(v, bool) or v < 1:
            raise GgufError("%s%s is %r, not a positive integer" % (K, name, v))
        return v

    def f(name):
        v = r.key(name)
        if not isinstance(v, float):
            raise GgufError("%s is %r, not a float" % (name, v))
        return v

    fe = "stt.frontend."
    cfg = family.Config(
        n_mels=u("encoder.num_mel_bins"), sample_rate=r.key(fe + "sample_rate"), n_fft=r.key(fe + "n_fft"),
        win_length=r.key(fe + "win_length"), hop_length=r.key(fe + "hop_length"),
        pre_emphasis=f(fe + "pre_emphasis"), f_min=f(fe + "f_min"), f_max=f(fe + "f_max"),
        sub_channels=u("encoder.subsampling_channels"), sub_kernel=u("encoder.subsampling_kernel"),
        sub_stride=u("encoder.subsampling_stride"), sub_factor=u("encoder.subsampling_factor"),
        enc_layers=u("encoder.n_layers"), enc_d=u("encoder.d_model"), enc_heads=u("encoder.n_heads"),
        enc_ff=u("encoder.d_ff"), conv_kernel=u("encoder.conv_kernel"), enc_eps=f(K + "encoder.rms_norm_eps"),
        bn_eps=f(K + "encoder.conv_bn_eps"), ff_scale=f(K + "encoder.ffn_residual_scale"),
        rope_theta=f(K + "encoder.rope_theta"),
        enc_mlp_bias=r.key(K + "encoder.mlp_bias", True), enc_attn_out_bias=r.key(K + "encoder.attention_output_bias", True),
        enc_conv_bias=r.key(K + "encoder.conv_bias", True),
        dec_layers=u("decoder.n_layers"), dec_d=u("decoder.d_model"), dec_heads=u("decoder.n_heads"),
        dec_kv_heads=u("decoder.n_kv_heads"), dec_head=u("decoder.head_dim"), dec_ff=u("decoder.d_ff"),
        dec_eps=f(K + "decoder.rms_norm_eps"), dec_rope_theta=f(K + "decoder.rope_theta"),
        vocab=u("decoder.vocab_size"), max_length=u("generation.max_length"))
    if r.key("stt.frontend.num_mels") != cfg.n_mels:
        raise GgufError("the front end has %r mel bands, the encoder %d" % (r.key("stt.frontend.num_mels"), cfg.n_mels))
    for name in ("sample_rate", "n_fft", "win_length", "hop_length"):
        v = getattr(cfg, name)
        if not isinstance(v, int) or v < 1:
            raise GgufError("%s%s is %r, not a positive integer" % (fe, name, v))
    if cfg.win_length > cfg.n_fft or cfg.n_fft & (cfg.n_fft - 1):
        raise GgufError("front end: n_fft %d is no power of two or below win_length %d" % (cfg.n_fft, cfg.win_length))
    if cfg.enc_heads * u("encoder.head_dim") != cfg.enc_d or cfg.enc_head_dim % 2:
        raise GgufError("encoder: d_model %d is not n_heads %d times an even head_dim" % (cfg.enc_d, cfg.enc_heads))
    if cfg.dec_heads % cfg.dec_kv_heads or cfg.dec_head_dim % 2:
        raise GgufError("decoder: %d heads over %d key-value heads of width %d" % (cfg.dec_heads, cfg.dec_kv_heads, cfg.dec_head_dim))
    if cfg.sub_stride ** cfg.sub_stages != cfg.sub_factor or cfg.sub_kernel % 2 == 0 or cfg.conv_kernel % 2 == 0:
        raise GgufError("invalid subsampling (factor %d, stride %d, kernel %d) or convolution kernel %d"
                        % (cfg.sub_factor, cfg.sub_stride, cfg.sub_kernel, cfg.conv_kernel))
    if r.key(K + "decoder.cross_n_heads") != cfg.dec_heads or r.key(K + "decoder.encoder_d_model") != cfg.enc_d:
        raise GgufError("the decoder's cross attention does not match its heads or the encoder's width")
    return cfg


def rms(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def linear(w, x):
    """x [n, in] times w [out, in]^T; one row as a matrix-vector product, several times faster in
    Debian's torch than a one-row matrix product."""
    return torch.mv(w, x[0])[None] if x.shape[0] == 1 else F.linear(x, w)


class Peer:
    def __init__(self, path):
        r = GgufReader(path)
        cfg = self.cfg = config_from_file(r)
        self.frontend = family.FrontEnd(cfg)
        self.encoder = family.Encoder(cfg)
        self.proj = nn.Linear(cfg.enc_d, cfg.dec_d, bias=False)
        self.decoder = family.Decoder(cfg)
        parts = {"frontend": self.frontend, "enc": self.encoder, "enc_dec_proj": self.proj, "dec": self.decoder}
        for prefix, module in parts.items():
            for name, t in list(module.named_parameters()) + list(module.named_buffers()):
                full = file_name(prefix + "." + name)
                a = r.array(full)
                if a.shape != tuple(t.shape):
                    raise GgufError("tensor %s has shape %s; the file's sizes give %s" % (full, a.shape, tuple(t.shape)))
                t.data = torch.from_numpy(a)  # replaces the initial values without a second copy
        for m in parts.values():
            m.eval().requires_grad_(False)
        self.params = sum(t.numel() for m in parts.values() for t in m.parameters())
        self._pack_decoder()

        styles = r.key(K + "prompt.transcript_styles")
        style_ids = r.key(K + "prompt.transcript_style_token_ids")
        default = r.key(K + "prompt.default_transcript_style")
        if not isinstance(styles, list) or default not in styles or len(style_ids) != len(styles):
            raise GgufError("the prompt's transcript styles are malformed")
        self.prompt = list(r.key(K + "prompt.prefix_token_ids")) + [style_ids[styles.index(default)],
                                                                     r.key(K + "prompt.auto_language_token_id")]
        self.eos = r.key("tokenizer.ggml.eos_token_id")
        self.pieces = r.key("tokenizer.ggml.tokens")
        self.types = r.key("tokenizer.ggml.token_type")
        if not isinstance(self.pieces, list) or len(self.pieces) != cfg.vocab or len(self.types) != cfg.vocab:
            raise GgufError("the vocabulary does not have decoder.vocab_size %d pieces" % cfg.vocab)
        for t in self.prompt + [self.eos]:
            if not isinstance(t, int) or not 0 <= t < cfg.vocab:
                raise GgufError("prompt or end-of-text token %r is outside the vocabulary" % (t,))
        if len(self.prompt) >= cfg.max_length:
            raise GgufError("generation.max_length %d leaves no room after the prompt" % cfg.max_length)

    def _pack_decoder(self):
        """One matrix for the self-attention q, k and v and one for gate and up: fewer products per
        step. The modules keep views into them, so no weight is held twice."""
        self.layers = []
        for b in self.decoder.blocks:
            sa, ca, ffn = b.self_attn, b.cross_attn, b.ffn
            qkv = torch.cat([sa.q.weight, sa.k.weight, sa.v.weight])
            gate_up = torch.cat([ffn.gate_proj.weight, ffn.up_proj.weight])
            hq, hk = sa.q.weight.shape[0], sa.k.weight.shape[0]
            sa.q.weight.data, sa.k.weight.data, sa.v.weight.data = qkv[:hq], qkv[hq:hq + hk], qkv[hq + hk:]
            ff = ffn.gate_proj.weight.shape[0]
            ffn.gate_proj.weight.data, ffn.up_proj.weight.data = gate_up[:ff], gate_up[ff:]
            self.layers.append((b, qkv, gate_up))

    # -----------------------------------------------------------------------------------------
    def features(self, samples):
        if samples.size < 2 * self.cfg.hop_length:
            raise ValueError("audio too short (%d samples, need >= %d)" % (samples.size, 2 * self.cfg.hop_length))
        return self.frontend(torch.from_numpy(samples))

    def encode(self, mel, valid):
        fin, _, enc_len = self.encoder(mel[None], torch.tensor([valid]))
        n = int(enc_len[0])
        if n < 1:
            raise ValueError("audio too short for the encoder")
        return self.proj(fin[0, :n])

    def decode(self, mem, n_ctx):
        """Greedy tokens after the prompt with the engine's stop rule: end-of-text, or the sequence cap
        n_ctx (prompt and generated tokens together; the last token of a capped run is not fed back)."""
        cfg = self.cfg
        H, G, h, eps = cfg.dec_heads, cfg.dec_kv_heads, cfg.dec_head_dim, cfg.dec_eps
        cross = []
        for b, _, _ in self.layers:
            ca = b.cross_attn
            k = rms(F.linear(mem, ca.k.weight).view(-1, H, h), ca.k_norm.weight, eps).transpose(0, 1).contiguous()
            v = F.linear(mem, ca.v.weight).view(-1, H, h).transpose(0, 1).contiguous()
            cross.append((k, v))
        L = len(self.layers)
        keys = torch.zeros(L, G, n_ctx, h)
        values = torch.zeros(L, G, n_ctx, h)
        out = []
        n_past = len(self.prompt)
        t = self._rows(self.prompt, 0, cross, keys, values)
        while t != self.eos:
            out.append(t)
            if n_past + 1 >= n_ctx:
                break
            t = self._rows([t], n_past, cross, keys, values)
            n_past += 1
        return out

    def _rows(self, tokens, p0, cross, keys, values):
        """Runs the tokens at positions p0.. through the decoder, caching their keys and values; the
        greedy token after the last one."""
        cfg = self.cfg
        H, G, h, eps = cfg.dec_heads, cfg.dec_kv_heads, cfg.dec_head_dim, cfg.dec_eps
        n, r, T = len(tokens), H // G, p0 + len(tokens)
        scale = h ** -0.5
        x = self.decoder.token.weight[tokens]
        cos, sin = family.rope_tables(cfg.dec_rope_theta, h, p0, n)
        mask = None
        if n > 1:
            pos = torch.arange(p0, T)
            mask = torch.zeros(n, T).masked_fill(torch.arange(T)[None, :] > pos[:, None], float("-inf")).repeat(r, 1)
        for l, (b, qkv_w, gate_up_w) in enumerate(self.layers):
            sa, ca = b.self_attn, b.cross_attn
            qkv = linear(qkv_w, rms(x, b.norm_self.weight, eps))
            q = qkv[:, :H * h].view(n, H, h)
            k = qkv[:, H * h:(H + G) * h].view(n, G, h)
            v = qkv[:, (H + G) * h:].view(n, G, h)
            q = family.apply_rope(rms(q, sa.q_norm.weight, eps), cos, sin)
            k = family.apply_rope(rms(k, sa.k_norm.weight, eps), cos, sin)
            keys[l, :, p0:T] = k.transpose(0, 1)
            values[l, :, p0:T] = v.transpose(0, 1)
            # Query heads in groups of r share one key-value head: [G, r * n, h].
            qg = q.view(n, G, r, h).permute(1, 2, 0, 3).reshape(G, r * n, h)
            s = torch.bmm(qg, keys[l, :, :T].transpose(1, 2)) * scale
            if mask is not None:
                s = s + mask
            o = torch.bmm(s.softmax(-1), values[l, :, :T]).view(G, r, n, h).permute(2, 0, 1, 3).reshape(n, H * h)
            x = x + linear(sa.out.weight, o)

            ck, cv = cross[l]
            q = rms(linear(ca.q.weight, rms(x, b.norm_cross.weight, eps)).view(n, H, h), ca.q_norm.weight, eps)
            s = torch.bmm(q.transpose(0, 1), ck.transpose(1, 2)) * scale
            o = torch.bmm(s.softmax(-1), cv).transpose(0, 1).reshape(n, H * h)
            x = x + linear(ca.out.weight, o)

            gu = linear(gate_up_w, rms(x, b.norm_ff.weight, eps))
            ff = gu.shape[1] // 2
            x = x + linear(b.ffn.down_proj.weight, F.silu(gu[:, :ff]) * gu[:, ff:])
        last = rms(x[-1:], self.decoder.final_norm.weight, eps)
        return int(linear(self.decoder.token.weight, last)[0].argmax())

    def transcribe(self, samples, n_ctx=None):
        mel, valid = self.features(samples)
        return self.decode(self.encode(mel, valid), n_ctx or self.cfg.max_length)

    def text(self, tokens):
        """The ordinary pieces joined, word marks as spaces, byte pieces as their bytes."""
        out = bytearray()
        for t in tokens:
            kind, piece = self.types[t], self.pieces[t]
            if kind == 1:
                out += piece.replace("\u2581", " ").encode("utf-8")
            elif kind == 6 and len(piece) == 6 and piece.startswith("<0x") and piece.endswith(">"):
                out.append(int(piece[3:5], 16))
        return out.decode("utf-8", "replace").strip()


def read_clip(path):
    if path.endswith(".f32"):
        return np.fromfile(path, dtype="<f4").astype(np.float32)
    import wave
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2 or w.getframerate() != 16000:
            raise ValueError("%s is not 16 kHz mono 16-bit" % path)
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def measure(peer, samples, tokens, iterations):
    """The engine benchmark's three measurements: encoder time per audio second (front end apart),
    decoder time per token (a run of `tokens` tokens against a run of one), and the whole run's
    real-time factor. Means over the iterations, after one untimed round."""
    seconds = samples.size / peer.cfg.sample_rate
    P = len(peer.prompt)
    clock = time.perf_counter
    fe, enc, per_token, rtf = [], [], [], []
    counts = None
    for i in range(iterations + 1):
        t0 = clock()
        mel, valid = peer.features(samples)
        t1 = clock()
        mem = peer.encode(mel, valid)
        t2 = clock()
        one = peer.decode(mem, P + 1)
        t3 = clock()
        many = peer.decode(mem, P + tokens)
        t4 = clock()
        if len(many) <= len(one):
            raise RuntimeError("the decoder stopped at once")
        r0 = clock()
        peer.decode(peer.encode(*peer.features(samples)), P + tokens)
        r1 = clock()
        if i == 0:
            counts = many
            continue
        fe.append((t1 - t0) * 1000 / seconds)
        enc.append((t2 - t1) * 1000 / seconds)
        per_token.append(((t4 - t3) - (t3 - t2)) * 1000 / (len(many) - len(one)))
        rtf.append((r1 - r0) / seconds)
    mean = lambda v: sum(v) / len(v)  # noqa: E731
    return {
        "frontend_ms_per_audio_s": mean(fe), "encoder_ms_per_audio_s": mean(enc),
        "decoder_ms_per_token": mean(per_token), "rtf": mean(rtf), "peak_rss_MiB": peak_rss_mib(),
        "tokens": counts, "iterations": iterations,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model")
    ap.add_argument("clips", nargs="+")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--tokens", type=int, default=30, help="tokens decoded after the prompt in the timed runs")
    ap.add_argument("--iterations", type=int, default=3)
    ap.add_argument("--transcribe", action="store_true", help="print each clip's greedy tokens and text")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    try:
        t0 = time.perf_counter()
        peer = Peer(a.model)
        load_s = time.perf_counter() - t0
        clips = [read_clip(p) for p in a.clips]
    except (GgufError, OSError, ValueError) as e:
        print("peer: %s" % e, file=sys.stderr)
        return 2
    with torch.inference_mode():
        if a.transcribe:
            for path, x in zip(a.clips, clips):
                ids = peer.transcribe(x)
                print(json.dumps({"clip": path, "tokens": ids, "text": peer.text(ids)}))
            return 0
        result = measure(peer, clips[0], a.tokens, a.iterations)
    result.update(threads=a.threads, load_s=load_s, parameters=peer.params, torch=torch.__version__,
                  omp_wait_policy=os.environ.get("OMP_WAIT_POLICY", ""))
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
