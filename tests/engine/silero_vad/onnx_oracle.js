// Scores a Silero ONNX model with onnxruntime over the windows the silero_vad family cuts: per frame
// of 512 samples, the 64 samples before it (zeros for the first) and the frame, with the LSTM state
// carried from frame to frame. Writes one float32 probability per frame.
//
//   node onnx_oracle.js ORT_DIR MODEL.onnx AUDIO.f32 OUT.f32 [REPEATS]
//
// ORT_DIR holds node_modules/onnxruntime-node and node_modules/onnxruntime-common. With REPEATS the
// whole clip is scored that many times more and the time per frame is printed (microseconds).
'use strict';
const fs = require('fs');
const path = require('path');

const FRAME = 512;
const CONTEXT = 64;

async function main() {
  const [ortDir, modelPath, audioPath, outPath, repeats] = process.argv.slice(2);
  if (!outPath) throw new Error('usage: onnx_oracle.js ORT_DIR MODEL.onnx AUDIO.f32 OUT.f32 [REPEATS]');
  const ort = require(path.join(ortDir, 'node_modules', 'onnxruntime-node'));
  const session = await ort.InferenceSession.create(modelPath, { intraOpNumThreads: 1, interOpNumThreads: 1 });
  const bytes = fs.readFileSync(audioPath);
  const audio = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
  const frames = Math.floor(audio.length / FRAME);
  const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);

  async function scoreAll() {
    const probs = new Float32Array(frames);
    let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
    const input = new Float32Array(CONTEXT + FRAME);
    for (let f = 0; f < frames; f++) {
      input.copyWithin(0, FRAME, FRAME + CONTEXT); // the last 64 samples of the previous frame
      if (f === 0) input.fill(0, 0, CONTEXT);
      input.set(audio.subarray(f * FRAME, (f + 1) * FRAME), CONTEXT);
      const out = await session.run({ input: new ort.Tensor('float32', input.slice(), [1, CONTEXT + FRAME]), state, sr });
      probs[f] = out.output.data[0];
      state = out.stateN;
    }
    return probs;
  }

  const probs = await scoreAll();
  fs.writeFileSync(outPath, Buffer.from(probs.buffer));
  const n = Number(repeats || 0);
  if (n > 0) {
    const t0 = process.hrtime.bigint();
    for (let r = 0; r < n; r++) await scoreAll();
    const us = Number(process.hrtime.bigint() - t0) / 1000 / (n * frames);
    console.log(`onnxruntime ${us.toFixed(2)} us/frame over ${n * frames} frames`);
  }
}

main().catch((e) => { console.error(e.message); process.exit(1); });
