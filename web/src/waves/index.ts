export { Waves } from './Waves';
export { SpeakingDetector, amplitude } from './detector';
