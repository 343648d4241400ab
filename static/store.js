// Settings read once and shared by the screens; a save replaces the copy.
import { api } from './api.js';

let settingsPromise = null;

export function loadSettings(force = false) {
  if (force || !settingsPromise) {
    settingsPromise = api.get('/api/settings').catch((error) => {
      settingsPromise = null;
      throw error;
    });
  }
  return settingsPromise;
}

export function keepSettings(settings) {
  settingsPromise = Promise.resolve(settings);
}
