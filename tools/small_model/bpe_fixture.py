"""Writes the engine test's vocabulary fixture: the model's pieces, types, CTC labels and merges, and
SentencePiece's own split of every word of words.txt and of a few test sentences, which the engine's
tokenizer must reproduce (the aligner maps transcript words onto the CTC alphabet through it).
Usage: bpe_fixture.py VOCAB.model OUT.tsv
Lines: token TYPE LABEL PIECE | merge LEFT RIGHT | split TEXT ID... (tab-separated; ids space-separated)
"""
import argparse

import make_data
from vocab import Vocab


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vocab")
    ap.add_argument("out")
    ap.add_argument("--sentences", type=int, default=24)
    a = ap.parse_args()
    v = Vocab(a.vocab)
    words = make_data.words()
    texts = words + [make_data.plan("test", i, words)["text"] for i in range(a.sentences)]
    with open(a.out, "w", encoding="utf-8", newline="\n") as f:
        f.write("# SentencePiece splits of the small test model's vocabulary; made by tools/small_model/bpe_fixture.py\n")
        for piece, t, label in zip(v.pieces, v.types, v.labels):
            f.write("token\t%d\t%d\t%s\n" % (t, label, piece))
        for m in v.merges():
            left, right = m.split(" ")
            f.write("merge\t%s\t%s\n" % (left, right))
        for text in texts:
            f.write("split\t%s\t%s\n" % (text, " ".join(str(i) for i in v.encode(text))))


if __name__ == "__main__":
    main()
