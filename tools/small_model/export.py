"""Writes a trained (or freshly initialised) SmallModel and its vocabulary as the family's model file.

The only bridge between training and the engine: every key and tensor the loader checks.
Usage: export.py CHECKPOINT OUT.gguf [--type f32|f16|q8_0]
"""
import argparse
import os

import numpy as np
import torch

import gguf_writer as g
from model import Config, SmallModel
from vocab import LANGUAGES, STYLES, Vocab

TYPES = {"f32": g.T_F32, "f16": g.T_F16, "q8_0": g.T_Q8_0}


def keys(cfg, vocab, out):
    k = out.key
    k("general.architecture", g.string("cohere_v2"))
    k("general.name", g.string("tolva small test model"))
    p = "stt.cohere_v2."
    k(p + "encoder.n_layers", g.u32(cfg.enc_layers))
    k(p + "encoder.d_model", g.u32(cfg.enc_d))
    k(p + "encoder.n_heads", g.u32(cfg.enc_heads))
    k(p + "encoder.head_dim", g.u32(cfg.enc_head_dim))
    k(p + "encoder.d_ff", g.u32(cfg.enc_ff))
    k(p + "encoder.mlp_bias", g.boolean(cfg.enc_mlp_bias))
    k(p + "encoder.ffn_residual_scale", g.f32(cfg.ff_scale))
    k(p + "encoder.rms_norm_eps", g.f32(cfg.enc_eps))
    k(p + "encoder.attention_output_bias", g.boolean(cfg.enc_attn_out_bias))
    k(p + "encoder.rope_theta", g.f32(cfg.rope_theta))
    k(p + "encoder.max_position_embeddings", g.u32(5000))
    k(p + "encoder.conv_kernel", g.u32(cfg.conv_kernel))
    k(p + "encoder.conv_bias", g.boolean(cfg.enc_conv_bias))
    k(p + "encoder.conv_bn_eps", g.f32(cfg.bn_eps))
    k(p + "encoder.subsampling_factor", g.u32(cfg.sub_factor))
    k(p + "encoder.subsampling_channels", g.u32(cfg.sub_channels))
    k(p + "encoder.subsampling_kernel", g.u32(cfg.sub_kernel))
    k(p + "encoder.subsampling_stride", g.u32(cfg.sub_stride))
    k(p + "encoder.num_mel_bins", g.u32(cfg.n_mels))
    k(p + "encoder.ffn_act", g.string("swiglu_silu"))
    k(p + "encoder.norm", g.string("rms_norm"))
    k(p + "encoder.rope_style", g.string("neox"))
    k(p + "encoder.conv_act", g.string("silu"))
    k(p + "encoder.subsampling_act", g.string("silu"))
    k(p + "encoder.attention_bias", g.boolean(False))
    k(p + "encoder.qk_norm", g.boolean(True))
    k(p + "decoder.n_layers", g.u32(cfg.dec_layers))
    k(p + "decoder.d_model", g.u32(cfg.dec_d))
    k(p + "decoder.n_heads", g.u32(cfg.dec_heads))
    k(p + "decoder.n_kv_heads", g.u32(cfg.dec_kv_heads))
    k(p + "decoder.head_dim", g.u32(cfg.dec_head_dim))
    k(p + "decoder.d_ff", g.u32(cfg.dec_ff))
    k(p + "decoder.rms_norm_eps", g.f32(cfg.dec_eps))
    k(p + "decoder.rope_theta", g.f32(cfg.dec_rope_theta))
    k(p + "decoder.max_position_embeddings", g.u32(1024))
    k(p + "decoder.vocab_size", g.u32(len(vocab)))
    k(p + "decoder.cross_n_heads", g.u32(cfg.dec_heads))
    k(p + "decoder.encoder_d_model", g.u32(cfg.enc_d))
    k(p + "decoder.mlp_bias", g.boolean(False))
    k(p + "decoder.attention_bias", g.boolean(False))
    k(p + "decoder.tied_head", g.boolean(True))
    k(p + "decoder.rope_style", g.string("neox"))
    k(p + "decoder_start_token_id", g.u32(vocab.prompt()[0]))
    k(p + "generation.max_length", g.u32(cfg.max_length))
    k("tokenizer.ggml.eos_token_id", g.u32(vocab.eos))
    k("tokenizer.ggml.bos_token_id", g.u32(vocab.bos))
    k("tokenizer.ggml.padding_token_id", g.u32(vocab.pad))
    k("tokenizer.ggml.unknown_token_id", g.u32(vocab.unk))
    k("tokenizer.ggml.tokens", g.strings(vocab.pieces))
    k("tokenizer.ggml.token_type", g.i32s(vocab.types))
    k("tokenizer.ggml.precompiled_charsmap", g.u8s(vocab.charsmap()))
    k("tokenizer.ggml.merges", g.strings(vocab.merges()))
    k(p + "ctc.token_to_label", g.i32s(vocab.labels))
    k(p + "prompt.prefix_token_ids", g.i32s(vocab.prompt()[:1]))
    k(p + "prompt.languages", g.strings(LANGUAGES))
    k(p + "prompt.language_token_ids", g.i32s([vocab.ids["<|%s|>" % l] for l in LANGUAGES]))
    k(p + "prompt.auto_language_token_id", g.u32(vocab.ids["<|auto|>"]))
    k(p + "prompt.transcript_styles", g.strings(STYLES))
    k(p + "prompt.transcript_style_token_ids", g.i32s([vocab.ids["<|%s|>" % s] for s in STYLES]))
    k(p + "prompt.default_transcript_style", g.string("clean"))
    k(p + "no_space_languages", g.strings(["ja", "zh"]))
    k(p + "chunk.max_audio_clip_s", g.f32(30.0))
    k(p + "chunk.overlap_s", g.f32(1.0))
    k(p + "chunk.energy_window_samples", g.u32(1600))
    k(p + "ts.ctc.layer", g.u32(cfg.ctc_layer))
    k(p + "ts.ctc.n_classes", g.u32(vocab.n_classes))
    k(p + "ts.boundary.layer", g.u32(cfg.ctc_layer))
    k(p + "ts.boundary.hidden_size", g.u32(cfg.bnd_hidden))
    k(p + "ts.boundary.kernel_size", g.u32(cfg.bnd_kernel))
    k(p + "ts.boundary.dilations", g.i32s(cfg.bnd_dilations))
    k(p + "ts.boundary.mel_proj_kernel", g.u32(cfg.bnd_mel_kernel))
    k(p + "ts.boundary.group_norm_eps", g.f32(1e-5))
    k(p + "ts.subsampling_factor", g.u32(cfg.sub_factor))
    k(p + "ts.window_frames", g.u32(8))
    k(p + "ts.min_duration_frames", g.u32(1))
    k(p + "ts.penalty", g.f32(0.1))
    k(p + "ts.boundary.group_norm_groups", g.u32(1))
    k(p + "ts.boundary.act", g.string("gelu_erf"))
    k(p + "ctc.blank_id", g.u32(vocab.n_classes - 1))
    f = "stt.frontend."
    k(f + "type", g.string("mel"))
    k(f + "window", g.string("hann"))
    k(f + "num_mels", g.u32(cfg.n_mels))
    k(f + "sample_rate", g.u32(cfg.sample_rate))
    k(f + "n_fft", g.u32(cfg.n_fft))
    k(f + "win_length", g.u32(cfg.win_length))
    k(f + "hop_length", g.u32(cfg.hop_length))
    k(f + "normalize", g.string("per_feature"))
    k(f + "dither", g.f32(0.0))
    k(f + "pre_emphasis", g.f32(cfg.pre_emphasis))
    k(f + "f_min", g.f32(cfg.f_min))
    k(f + "f_max", g.f32(cfg.f_max))
    k(f + "pad_mode", g.string("constant"))


def boundary_head(cfg, seed):
    """The word-boundary head the loader requires; this model does not train it. Its classifier is
    zero, so every frame scores alike and word edges stay where the CTC alignment puts them."""
    rng = np.random.default_rng(seed)
    B = cfg.bnd_hidden

    def r(*shape):
        return (rng.standard_normal(shape) * 0.02).astype(np.float32)

    out = {
        "ts.boundary.enc_proj.weight": r(B, cfg.enc_d), "ts.boundary.enc_proj.bias": r(B),
        "ts.boundary.subframe_emb": r(cfg.sub_factor, B),
        "ts.boundary.mel_proj.weight": r(B, cfg.n_mels, cfg.bnd_mel_kernel), "ts.boundary.mel_proj.bias": r(B),
        "ts.boundary.classifier.weight": np.zeros((2, B), np.float32),
        "ts.boundary.classifier.bias": np.zeros(2, np.float32),
    }
    for j in range(len(cfg.bnd_dilations)):
        b = "ts.boundary.blocks.%d." % j
        out[b + "norm.weight"] = np.ones(B, np.float32)
        out[b + "norm.bias"] = np.zeros(B, np.float32)
        out[b + "conv.weight"] = r(B, B, cfg.bnd_kernel)
        out[b + "conv.bias"] = r(B)
        out[b + "pw.weight"] = r(B, B)
        out[b + "pw.bias"] = r(B)
    return out


def export(model, vocab, path, matrix_type=g.T_F32, seed=0):
    cfg = model.cfg
    assert len(vocab) == cfg.vocab and vocab.n_classes == cfg.ctc_classes
    out = g.GgufFile()
    keys(cfg, vocab, out)
    sd = {k: v.detach().float().numpy() for k, v in model.state_dict().items()}
    conv_type = g.T_F16 if matrix_type != g.T_F32 else g.T_F32
    out.tensor("frontend.mel_filterbank", sd["frontend.filterbank"])
    out.tensor("frontend.window", sd["frontend.window_values"])
    out.tensor("enc.pre_encode.conv.0.weight", sd["enc.pre_encode.conv.0.weight"], conv_type)
    out.tensor("enc.pre_encode.conv.0.bias", sd["enc.pre_encode.conv.0.bias"])
    for j in range(1, cfg.sub_stages):
        for n in (3 * j - 1, 3 * j):
            out.tensor("enc.pre_encode.conv.%d.weight" % n, sd["enc.pre_encode.conv.%d.weight" % n], conv_type)
            out.tensor("enc.pre_encode.conv.%d.bias" % n, sd["enc.pre_encode.conv.%d.bias" % n])
    out.tensor("enc.pre_encode.out.weight", sd["enc.pre_encode.out.weight"], matrix_type)
    out.tensor("enc.pre_encode.out.bias", sd["enc.pre_encode.out.bias"])
    for i in range(cfg.enc_layers):
        s = "enc.blocks.%d." % i
        for name in ("norm_ff1", "norm_ff2", "norm_attn", "norm_conv"):
            out.tensor(s + name + ".weight", sd[s + name + ".weight"])
        for ff in ("ff1", "ff2"):
            for proj in ("gate_proj", "up_proj", "down_proj"):
                out.tensor(s + "%s.%s.weight" % (ff, proj), sd[s + "%s.%s.weight" % (ff, proj)], matrix_type)
                if cfg.enc_mlp_bias:
                    out.tensor(s + "%s.%s.bias" % (ff, proj), sd[s + "%s.%s.bias" % (ff, proj)])
        for proj in ("linear_q", "linear_k", "linear_v", "linear_out"):
            out.tensor(s + "attn.%s.weight" % proj, sd[s + "attn.%s.weight" % proj], matrix_type)
        if cfg.enc_attn_out_bias:
            out.tensor(s + "attn.linear_out.bias", sd[s + "attn.linear_out.bias"])
        out.tensor(s + "attn.q_norm.weight", sd[s + "attn.q_norm.weight"])
        out.tensor(s + "attn.k_norm.weight", sd[s + "attn.k_norm.weight"])
        for pw in ("pointwise1", "pointwise2"):
            out.tensor(s + "conv.%s.weight" % pw, sd[s + "conv.%s.weight" % pw], matrix_type)
            if cfg.enc_conv_bias:
                out.tensor(s + "conv.%s.bias" % pw, sd[s + "conv.%s.bias" % pw])
        out.tensor(s + "conv.depthwise.weight", sd[s + "conv.depthwise.weight"], conv_type)
        if cfg.enc_conv_bias:
            out.tensor(s + "conv.depthwise.bias", sd[s + "conv.depthwise.bias"])
        out.tensor(s + "conv.bn.weight", sd[s + "conv.bn_weight"])
        out.tensor(s + "conv.bn.bias", sd[s + "conv.bn_bias"])
        out.tensor(s + "conv.bn.running_mean", sd[s + "conv.bn_mean"])
        out.tensor(s + "conv.bn.running_var", sd[s + "conv.bn_var"])
    out.tensor("enc.final_norm.weight", sd["enc.final_norm.weight"])
    out.tensor("enc_dec_proj.weight", sd["enc_dec_proj.weight"], matrix_type)
    out.tensor("dec.embed.token.weight", sd["dec.token.weight"], matrix_type)
    for i in range(cfg.dec_layers):
        s = "dec.blocks.%d." % i
        for name in ("norm_self", "norm_cross", "norm_ff"):
            out.tensor(s + name + ".weight", sd[s + name + ".weight"])
        for att in ("self_attn", "cross_attn"):
            for proj in ("q", "k", "v", "out"):
                out.tensor(s + "%s.%s.weight" % (att, proj), sd[s + "%s.%s.weight" % (att, proj)], matrix_type)
            out.tensor(s + att + ".q_norm.weight", sd[s + att + ".q_norm.weight"])
            out.tensor(s + att + ".k_norm.weight", sd[s + att + ".k_norm.weight"])
        for proj in ("gate_proj", "up_proj", "down_proj"):
            out.tensor(s + "ffn.%s.weight" % proj, sd[s + "ffn.%s.weight" % proj], matrix_type)
    out.tensor("dec.final_norm.weight", sd["dec.final_norm.weight"])
    out.tensor("ts.ctc.weight", sd["ctc.weight"])
    out.tensor("ts.ctc.bias", sd["ctc.bias"])
    for name, a in boundary_head(cfg, seed).items():
        out.tensor(name, a)
    out.write(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("out")
    ap.add_argument("--type", default="f16", choices=sorted(TYPES))
    a = ap.parse_args()
    ck = torch.load(a.checkpoint)
    cfg = Config(**ck["config"])
    model = SmallModel(cfg)
    model.load_state_dict(ck["model"])
    # The run's folder may have moved since training: its own vocabulary comes first.
    beside = os.path.join(os.path.dirname(os.path.abspath(a.checkpoint)), "vocab.model")
    export(model, Vocab(beside if os.path.exists(beside) else ck["vocab"]), a.out, TYPES[a.type])


if __name__ == "__main__":
    main()
