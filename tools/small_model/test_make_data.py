"""Checks what the data generator's plans promise: the held-out voices stay out of training, and the
utterances made before further voices were added stay what their seeds made.
Usage: test_make_data.py (a few seconds; speaks nothing)
"""
import re
import subprocess
import unittest

import make_data


class Plans(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vocabulary = make_data.words()

    def variants(self, split, first, count):
        """The named variants drawn ("" is both espeak-ng's plain voice and a clip without speech)."""
        return {make_data.plan(split, i, self.vocabulary)["variant"] for i in range(first, first + count)} - {""}

    def test_held_out_voices_never_reach_training_or_validation(self):
        self.assertFalse(make_data.HELD_OUT & set(make_data.TRAIN_VARIANTS + make_data.MORE_TRAIN_VARIANTS))
        seen = self.variants("train", 0, 20000) | self.variants("validation", 0, 2000)
        self.assertFalse(seen & make_data.HELD_OUT)
        self.assertEqual(self.variants("test", 0, 2000), set(make_data.TEST_VARIANTS))

    def test_further_voices_only_from_their_first_utterance_on(self):
        named = set(make_data.TRAIN_VARIANTS) - {""}
        self.assertEqual(self.variants("train", 0, make_data.MORE_FROM), named)
        self.assertEqual(self.variants("validation", 0, 2000), named)
        later = self.variants("train", make_data.MORE_FROM, 5000)
        self.assertEqual(later, named | set(make_data.MORE_TRAIN_VARIANTS))

    def test_earlier_utterances_are_unchanged(self):
        # Rows of the run of record's manifest, made before the further voices existed.
        for split, index, text, voice, variant, speed, pitch in [
                ("train", 0, "number have into change", "en", "david", 147, 35),
                ("train", 1, "picture table he must does", "en-US-nyc", "steph", 136, 72),
                ("train", 9999, "get its leave girl then an", "en-GB-x-gbcwmd", "m2", 172, 40)]:
            p = make_data.plan(split, index, self.vocabulary)
            self.assertEqual((p["text"], p["voice"], p["variant"], p["speed"], p["pitch"]),
                             (text, voice, variant, speed, pitch), index)

    def test_every_variant_is_one_espeak_ng_ships(self):
        listing = subprocess.run(["espeak-ng", "--voices=variant"], check=True, capture_output=True, text=True)
        files = set(re.findall(r"!v/(\S+)", listing.stdout))
        for name in make_data.TRAIN_VARIANTS + make_data.MORE_TRAIN_VARIANTS + sorted(make_data.HELD_OUT):
            if name:
                self.assertIn(name, files)


if __name__ == "__main__":
    unittest.main()
