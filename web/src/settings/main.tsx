import { render } from '../runtime';
import { Settings } from './Settings';

render(<Settings />, document.getElementById('root')!);
