import { render } from '../runtime';
import { Popover } from './Popover';

render(<Popover />, document.getElementById('root')!);
