// Every screen and dialog in English, in the dark colour scheme, at 1366 and
// 390 px: no fault of the WCAG 2.0/2.1 A and AA rules that axe-core checks.
import { axeWalk } from './axe_walk.mjs';

axeWalk('en', 'dark');
