"""The model's vocabulary: a SentencePiece BPE model trained on the generated texts, with the prompt's
control tokens, and what the model file needs of it (types, merges, character map, CTC labels)."""
import io

import sentencepiece as spm

PROMPT_TOKENS = ["<|startoftranscript|>", "<|clean|>", "<|verbatim|>", "<|en|>", "<|auto|>"]
STYLES = ["clean", "verbatim"]
LANGUAGES = ["en"]


def train(texts, prefix, vocab_size, seed=1):
    """Writes prefix.model and prefix.vocab."""
    spm.set_random_generator_seed(seed)
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(texts), model_prefix=prefix, vocab_size=vocab_size, model_type="bpe",
        character_coverage=1.0, pad_id=0, unk_id=1, bos_id=2, eos_id=3, pad_piece="<pad>", unk_piece="<unk>",
        bos_piece="<s>", eos_piece="<|endoftext|>", control_symbols=PROMPT_TOKENS, num_threads=1,
        shuffle_input_sentence=False)


class Vocab:
    def __init__(self, model_path):
        self.sp = spm.SentencePieceProcessor(model_file=model_path)
        with open(model_path, "rb") as f:
            self.proto = f.read()
        n = self.sp.get_piece_size()
        self.pieces = [self.sp.id_to_piece(i) for i in range(n)]
        self.ids = {p: i for i, p in enumerate(self.pieces)}
        self.types = []
        for i in range(n):
            if self.sp.is_unknown(i):
                self.types.append(2)
            elif self.sp.is_control(i):
                self.types.append(3)
            elif self.sp.is_byte(i):
                self.types.append(6)
            else:
                self.types.append(1)
        # The CTC alphabet is the vocabulary's ordinary pieces; blank comes last.
        self.labels = []
        count = 0
        for t in self.types:
            if t == 1:
                self.labels.append(count)
                count += 1
            else:
                self.labels.append(-2 if t == 6 else -1)
        self.n_classes = count + 1
        self.eos = self.sp.eos_id()
        self.bos = self.sp.bos_id()
        self.unk = self.sp.unk_id()
        self.pad = self.sp.pad_id()

    def __len__(self):
        return len(self.pieces)

    def prompt(self, style="clean", language="auto"):
        lang = "<|auto|>" if language == "auto" else "<|%s|>" % language
        return [self.ids["<|startoftranscript|>"], self.ids["<|%s|>" % style], self.ids[lang]]

    def encode(self, text):
        return self.sp.encode(text)

    def ctc_labels(self, text):
        """Per word, as the engine maps a transcript onto the CTC alphabet."""
        out = []
        for word in text.split():
            out += [self.labels[i] for i in self.sp.encode(word) if self.labels[i] >= 0]
        return out

    def decode(self, ids):
        return self.sp.decode([i for i in ids if self.types[i] == 1 or self.types[i] == 6]).strip()

    def merges(self):
        """Ranked merges that rebuild every piece from two shorter ones, earlier pieces first."""
        out = []
        for pid, piece in enumerate(self.pieces):
            if self.types[pid] != 1 or len(piece) < 2:
                continue
            splits = []
            for cut in range(1, len(piece)):
                left, right = piece[:cut], piece[cut:]
                if left in self.ids and right in self.ids and self.types[self.ids[left]] == 1 \
                        and self.types[self.ids[right]] == 1:
                    splits.append((self.ids[left], self.ids[right], left, right))
            splits.sort()
            out += [(pid, l, r) for _, _, l, r in splits]
        out.sort(key=lambda m: m[0])
        return ["%s %s" % (l, r) for _, l, r in out]

    def charsmap(self):
        """The normaliser's precompiled character map, read out of the model's protocol buffer."""
        normalizer = _field(self.proto, 3)
        return _field(normalizer, 2) if normalizer is not None else b""


def _varint(buf, i):
    shift = value = 0
    while True:
        b = buf[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, i


def _field(buf, wanted):
    """The first length-delimited field numbered `wanted` of a protocol buffer message."""
    i = 0
    while i < len(buf):
        tag, i = _varint(buf, i)
        number, wire = tag >> 3, tag & 7
        if wire == 0:
            _, i = _varint(buf, i)
        elif wire == 1:
            i += 8
        elif wire == 5:
            i += 4
        elif wire == 2:
            size, i = _varint(buf, i)
            if number == wanted:
                return bytes(buf[i:i + size])
            i += size
        else:
            raise ValueError("unsupported wire type %d" % wire)
    return None
