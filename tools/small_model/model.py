"""The default speech family at a small size, in PyTorch, computing what the engine computes.

Front end, encoder (convolutional subsampling, conformer blocks with rotary attention), transformer
decoder with cross attention, and the CTC head on an inner encoder layer. Tensor names follow the
model file, so the converter only changes layouts and element types.
"""
import math
from dataclasses import dataclass, field

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F


@dataclass
class Config:
    n_mels: int = 80
    sample_rate: int = 16000
    n_fft: int = 512
    win_length: int = 400
    hop_length: int = 160
    pre_emphasis: float = 0.97
    f_min: float = 0.0
    f_max: float = 8000.0
    sub_channels: int = 64
    sub_kernel: int = 3
    sub_stride: int = 2
    sub_factor: int = 8
    enc_layers: int = 6
    enc_d: int = 144
    enc_heads: int = 4
    enc_ff: int = 384
    conv_kernel: int = 9
    enc_eps: float = 1e-5
    bn_eps: float = 1e-5
    ff_scale: float = 0.5
    rope_theta: float = 10000.0
    # Which optional encoder biases exist (a model file may leave them out).
    enc_mlp_bias: bool = True
    enc_attn_out_bias: bool = True
    enc_conv_bias: bool = True
    dec_layers: int = 2
    dec_d: int = 144
    dec_heads: int = 4
    dec_kv_heads: int = 2
    dec_ff: int = 384
    dec_eps: float = 1e-5
    dec_rope_theta: float = 10000.0
    # Decoder head width; 0: dec_d / dec_heads (a model file may give another)
    dec_head: int = 0
    vocab: int = 300
    max_length: int = 64
    ctc_layer: int = 3
    ctc_classes: int = 256
    # boundary head: exported for the loader, not trained here
    bnd_hidden: int = 32
    bnd_kernel: int = 3
    bnd_dilations: list = field(default_factory=lambda: [1, 2])
    bnd_mel_kernel: int = 3

    @property
    def enc_head_dim(self):
        return self.enc_d // self.enc_heads

    @property
    def dec_head_dim(self):
        return self.dec_head or self.dec_d // self.dec_heads

    @property
    def sub_stages(self):
        return int(round(math.log2(self.sub_factor)))


# ---------------------------------------------------------------------------------------------
# Front end

def hann_symmetric(n):
    i = np.arange(n, dtype=np.float64)
    return (0.5 - 0.5 * np.cos(2.0 * np.pi * i / (n - 1))).astype(np.float32)


def slaney_filterbank(cfg):
    """Triangular filters on the Slaney mel scale, area-normalised; [n_mels, n_fft/2+1]."""
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        lin = f / (200.0 / 3)
        return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) / (np.log(6.4) / 27.0), lin)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        return np.where(m >= 15.0, 1000.0 * np.exp((m - 15.0) * (np.log(6.4) / 27.0)), m * (200.0 / 3))

    n_bins = cfg.n_fft // 2 + 1
    freqs = np.arange(n_bins) * cfg.sample_rate / cfg.n_fft
    edges = mel_to_hz(np.linspace(hz_to_mel(cfg.f_min), hz_to_mel(cfg.f_max), cfg.n_mels + 2))
    fb = np.zeros((cfg.n_mels, n_bins))
    for m in range(cfg.n_mels):
        lo, c, hi = edges[m], edges[m + 1], edges[m + 2]
        rise = (freqs - lo) / (c - lo)
        fall = (hi - freqs) / (hi - c)
        fb[m] = np.maximum(0.0, np.minimum(rise, fall)) * (2.0 / (hi - lo))
    return fb.astype(np.float32)


class FrontEnd(nn.Module):
    """Log-mel features normalised per band, as the engine computes them from the file's window and
    filter bank: n/hop + 1 centred frames, the last one zero and left out of the statistics."""

    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        self.register_buffer("window_values", torch.from_numpy(hann_symmetric(cfg.win_length)))
        self.register_buffer("filterbank", torch.from_numpy(slaney_filterbank(cfg)))

    def forward(self, samples):
        """samples: 1-D float tensor. Returns ([n_mels, F] features, valid frame count F - 1)."""
        cfg = self.cfg
        x = samples.double()
        n = x.shape[0]
        y = torch.cat([x[:1], x[1:] - cfg.pre_emphasis * x[:-1]])
        frames = n // cfg.hop_length + 1
        p = cfg.n_fft // 2
        need = (frames - 1) * cfg.hop_length + cfg.n_fft
        padded = torch.zeros(max(need, n + 2 * p), dtype=torch.float64)
        padded[p:p + n] = y.float().double()
        window = torch.zeros(cfg.n_fft, dtype=torch.float64)
        off = (cfg.n_fft - cfg.win_length) // 2
        window[off:off + cfg.win_length] = self.window_values.double()
        idx = torch.arange(frames)[:, None] * cfg.hop_length + torch.arange(cfg.n_fft)[None, :]
        spectrum = torch.fft.rfft(padded[idx] * window, dim=1)
        power = (spectrum.real ** 2 + spectrum.imag ** 2).float()
        mel = self.filterbank.double() @ power.double().T  # [M, F]
        mel = torch.log(mel.float() + 5.9604645e-08).double()
        valid = frames - 1
        body = mel[:, :valid]
        mean = body.mean(dim=1, keepdim=True)
        var = ((body - mean) ** 2).sum(dim=1, keepdim=True) / (valid - 1) if valid > 1 else torch.zeros_like(mean)
        out = torch.zeros_like(mel)
        out[:, :valid] = (body - mean) / (var.sqrt() + 1e-5)
        return out.float(), valid


# ---------------------------------------------------------------------------------------------
# Shared pieces

class RMSNorm(nn.Module):
    def __init__(self, dim, eps):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(dim))
        self.eps = eps

    def forward(self, x):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps) * self.weight


def rope_tables(theta, dims, first, count, device=None):
    half = dims // 2
    inv = torch.tensor([1.0 / math.pow(theta, (2 * i) / dims) for i in range(half)], dtype=torch.float32)
    pos = torch.arange(first, first + count, dtype=torch.float32)
    ang = (pos[:, None] * inv[None, :]).double()
    cos, sin = torch.cos(ang).float(), torch.sin(ang).float()
    return torch.cat([cos, cos], -1).to(device), torch.cat([sin, sin], -1).to(device)


def apply_rope(x, cos, sin):
    """x: [..., T, heads, dims]; cos/sin: [T, dims]."""
    half = x.shape[-1] // 2
    rotated = torch.cat([-x[..., half:], x[..., :half]], -1)
    return x * cos[:, None, :] + rotated * sin[:, None, :]


class SwiGLU(nn.Module):
    def __init__(self, d, ff, bias):
        super().__init__()
        self.gate_proj = nn.Linear(d, ff, bias=bias)
        self.up_proj = nn.Linear(d, ff, bias=bias)
        self.down_proj = nn.Linear(ff, d, bias=bias)

    def forward(self, x):
        return self.down_proj(F.silu(self.gate_proj(x)) * self.up_proj(x))


def lengths_mask(lengths, T):
    return torch.arange(T, device=lengths.device)[None, :] < lengths[:, None]  # [B, T] True = valid


# ---------------------------------------------------------------------------------------------
# Encoder

class Subsampling(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        C, k = cfg.sub_channels, cfg.sub_kernel
        self.cfg = cfg
        self.conv = nn.ModuleDict()
        self.conv["0"] = nn.Conv2d(1, C, k, stride=cfg.sub_stride, padding=(k - 1) // 2)
        for j in range(1, cfg.sub_stages):
            self.conv[str(3 * j - 1)] = nn.Conv2d(C, C, k, stride=cfg.sub_stride, padding=(k - 1) // 2, groups=C)
            self.conv[str(3 * j)] = nn.Conv2d(C, C, 1)
        f = cfg.n_mels
        for _ in range(cfg.sub_stages):
            f = (f + 2 * ((k - 1) // 2) - k) // cfg.sub_stride + 1
        self.out = nn.Linear(C * f, cfg.enc_d)

    def stage_length(self, lengths):
        k, s = self.cfg.sub_kernel, self.cfg.sub_stride
        return torch.div(lengths + 2 * ((k - 1) // 2) - k, s, rounding_mode="floor") + 1

    def forward(self, mel, lengths):
        """mel: [B, M, T]; lengths: valid frames. Returns ([B, T', E], valid lengths)."""
        x = mel.transpose(1, 2)[:, None]  # [B, 1, T, M]

        def mask(y, valid):
            return y * lengths_mask(valid, y.shape[2])[:, None, :, None].to(y.dtype)

        valid = self.stage_length(lengths)
        y = mask(F.silu(self.conv["0"](x)), valid)
        for j in range(1, self.cfg.sub_stages):
            valid = self.stage_length(valid)
            y = mask(self.conv[str(3 * j - 1)](y), valid)
            y = mask(F.silu(self.conv[str(3 * j)](y)), valid)
        B, C, T, Fq = y.shape
        y = y.permute(0, 2, 1, 3).reshape(B, T, C * Fq)
        return self.out(y), valid


class ConformerAttention(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        E, He = cfg.enc_d, cfg.enc_head_dim
        self.linear_q = nn.Linear(E, E, bias=False)
        self.linear_k = nn.Linear(E, E, bias=False)
        self.linear_v = nn.Linear(E, E, bias=False)
        self.linear_out = nn.Linear(E, E, bias=cfg.enc_attn_out_bias)
        self.q_norm = RMSNorm(He, cfg.enc_eps)
        self.k_norm = RMSNorm(He, cfg.enc_eps)
        self.H, self.He = cfg.enc_heads, He

    def forward(self, x, cos, sin, key_ok):
        B, T, E = x.shape
        q = apply_rope(self.q_norm(self.linear_q(x).view(B, T, self.H, self.He)), cos, sin)
        k = apply_rope(self.k_norm(self.linear_k(x).view(B, T, self.H, self.He)), cos, sin)
        v = self.linear_v(x).view(B, T, self.H, self.He)
        scores = torch.einsum("bqhd,bkhd->bhqk", q, k) * self.He ** -0.5
        scores = scores.masked_fill(~key_ok[:, None, None, :], float("-inf"))
        o = torch.einsum("bhqk,bkhd->bqhd", scores.softmax(-1), v).reshape(B, T, E)
        return self.linear_out(o)


class ConvModule(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        E = cfg.enc_d
        bias = cfg.enc_conv_bias
        self.pointwise1 = nn.Linear(E, 2 * E, bias=bias)
        self.depthwise = nn.Conv1d(E, E, cfg.conv_kernel, padding=(cfg.conv_kernel - 1) // 2, groups=E, bias=bias)
        self.pointwise2 = nn.Linear(E, E, bias=bias)
        # Batch norm with fixed statistics and a learned scale and shift: padded frames never
        # enter any statistic, and the engine folds the same four vectors.
        self.bn_weight = nn.Parameter(torch.ones(E))
        self.bn_bias = nn.Parameter(torch.zeros(E))
        self.register_buffer("bn_mean", torch.zeros(E))
        self.register_buffer("bn_var", torch.ones(E))
        self.E, self.eps = E, cfg.bn_eps

    def forward(self, x, valid):
        c = self.pointwise1(x)
        c = c[..., :self.E] * torch.sigmoid(c[..., self.E:])
        c = c * valid[..., None].to(c.dtype)
        c = self.depthwise(c.transpose(1, 2)).transpose(1, 2)
        c = (c - self.bn_mean) / torch.sqrt(self.bn_var + self.eps) * self.bn_weight + self.bn_bias
        return self.pointwise2(F.silu(c))


class ConformerBlock(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        E = cfg.enc_d
        self.norm_ff1 = RMSNorm(E, cfg.enc_eps)
        self.ff1 = SwiGLU(E, cfg.enc_ff, cfg.enc_mlp_bias)
        self.norm_attn = RMSNorm(E, cfg.enc_eps)
        self.attn = ConformerAttention(cfg)
        self.norm_conv = RMSNorm(E, cfg.enc_eps)
        self.conv = ConvModule(cfg)
        self.norm_ff2 = RMSNorm(E, cfg.enc_eps)
        self.ff2 = SwiGLU(E, cfg.enc_ff, cfg.enc_mlp_bias)
        self.scale = cfg.ff_scale

    def forward(self, x, cos, sin, valid):
        x = x + self.scale * self.ff1(self.norm_ff1(x))
        x = x + self.attn(self.norm_attn(x), cos, sin, valid)
        x = x + self.conv(self.norm_conv(x), valid)
        return x + self.scale * self.ff2(self.norm_ff2(x))


class Encoder(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        self.pre_encode = Subsampling(cfg)
        self.blocks = nn.ModuleList([ConformerBlock(cfg) for _ in range(cfg.enc_layers)])
        self.final_norm = RMSNorm(cfg.enc_d, cfg.enc_eps)

    def forward(self, mel, lengths):
        x, valid_len = self.pre_encode(mel, lengths)
        T = x.shape[1]
        cos, sin = rope_tables(self.cfg.rope_theta, self.cfg.enc_head_dim, 0, T, x.device)
        valid = lengths_mask(valid_len, T)
        ctc_in = None
        for i, block in enumerate(self.blocks):
            x = block(x, cos, sin, valid)
            if i == self.cfg.ctc_layer:
                ctc_in = x
        return self.final_norm(x), ctc_in, valid_len


# ---------------------------------------------------------------------------------------------
# Decoder

class DecoderAttention(nn.Module):
    def __init__(self, cfg, kv_heads):
        super().__init__()
        D, h = cfg.dec_d, cfg.dec_head_dim
        self.q = nn.Linear(D, cfg.dec_heads * h, bias=False)
        self.k = nn.Linear(D, kv_heads * h, bias=False)
        self.v = nn.Linear(D, kv_heads * h, bias=False)
        self.out = nn.Linear(cfg.dec_heads * h, D, bias=False)
        self.q_norm = RMSNorm(h, cfg.dec_eps)
        self.k_norm = RMSNorm(h, cfg.dec_eps)
        self.H, self.G, self.h = cfg.dec_heads, kv_heads, h

    def forward(self, x, mem, rope, key_ok):
        """rope: (cos, sin) for self attention, None for cross attention; key_ok: [B or 1, Tq or 1, Tk]."""
        B, T, _ = x.shape
        src = x if mem is None else mem
        S = src.shape[1]
        q = self.q_norm(self.q(x).view(B, T, self.H, self.h))
        k = self.k_norm(self.k(src).view(B, S, self.G, self.h))
        v = self.v(src).view(B, S, self.G, self.h)
        if rope is not None:
            q, k = apply_rope(q, *rope), apply_rope(k, *rope)
        if self.G != self.H:
            k = k.repeat_interleave(self.H // self.G, dim=2)
            v = v.repeat_interleave(self.H // self.G, dim=2)
        scores = torch.einsum("bqhd,bkhd->bhqk", q, k) * self.h ** -0.5
        scores = scores.masked_fill(~key_ok[:, None], float("-inf"))
        o = torch.einsum("bhqk,bkhd->bqhd", scores.softmax(-1), v).reshape(B, T, self.H * self.h)
        return self.out(o)


class DecoderBlock(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        D = cfg.dec_d
        self.norm_self = RMSNorm(D, cfg.dec_eps)
        self.self_attn = DecoderAttention(cfg, cfg.dec_kv_heads)
        self.norm_cross = RMSNorm(D, cfg.dec_eps)
        self.cross_attn = DecoderAttention(cfg, cfg.dec_heads)
        self.norm_ff = RMSNorm(D, cfg.dec_eps)
        self.ffn = SwiGLU(D, cfg.dec_ff, False)

    def forward(self, x, mem, rope, self_ok, cross_ok):
        x = x + self.self_attn(self.norm_self(x), None, rope, self_ok)
        x = x + self.cross_attn(self.norm_cross(x), mem, None, cross_ok)
        return x + self.ffn(self.norm_ff(x))


class Decoder(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        self.token = nn.Embedding(cfg.vocab, cfg.dec_d)
        # The head is tied to the embedding: unit-variance rows would start with huge logits.
        nn.init.normal_(self.token.weight, std=cfg.dec_d ** -0.5)
        self.blocks = nn.ModuleList([DecoderBlock(cfg) for _ in range(cfg.dec_layers)])
        self.final_norm = RMSNorm(cfg.dec_d, cfg.dec_eps)

    def forward(self, tokens, mem, mem_len):
        B, T = tokens.shape
        x = self.token(tokens)
        rope = rope_tables(self.cfg.dec_rope_theta, self.cfg.dec_head_dim, 0, T, x.device)
        causal = torch.ones(T, T, dtype=torch.bool, device=x.device).tril()[None]
        cross_ok = lengths_mask(mem_len, mem.shape[1])[:, None, :]
        for block in self.blocks:
            x = block(x, mem, rope, causal, cross_ok)
        return self.final_norm(x) @ self.token.weight.T


class SmallModel(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        self.frontend = FrontEnd(cfg)
        self.enc = Encoder(cfg)
        self.enc_dec_proj = nn.Linear(cfg.enc_d, cfg.dec_d, bias=False)
        self.ctc = nn.Linear(cfg.enc_d, cfg.ctc_classes)
        self.dec = Decoder(cfg)

    def encode(self, mel, lengths):
        fin, ctc_in, enc_len = self.enc(mel, lengths)
        return self.enc_dec_proj(fin), self.ctc(ctc_in), enc_len

    @torch.no_grad()
    def greedy(self, samples, prompt, eos, n_ctx):
        """Greedy tokens after the prompt, with the engine's stopping rules."""
        mel, valid = self.frontend(samples)
        mem, _, enc_len = self.encode(mel[None], torch.tensor([valid]))
        mem = mem[:, :int(enc_len[0])]
        seq = list(prompt)
        out = []
        while True:
            logits = self.dec(torch.tensor([seq]), mem, enc_len)
            t = int(logits[0, -1].argmax())
            if t == eos:
                break
            out.append(t)
            if len(seq) >= n_ctx - 1:
                break
            seq.append(t)
        return out
