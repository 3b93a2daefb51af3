import { render } from '../runtime';
import { Island } from './Island';

render(<Island />, document.getElementById('root')!);
