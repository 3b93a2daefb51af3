import { render } from '../runtime';
import { Onboarding } from './Onboarding';

render(<Onboarding />, document.getElementById('root')!);
