// The word cloud of file-name words: font sizes grow with the square root of
// a word's count, and a chosen word joins a category's keyword list once.

export const SMALLEST_REM = 0.85;
export const LARGEST_REM = 2.4;

export function wordSizes(words, smallest = SMALLEST_REM, largest = LARGEST_REM) {
  const counts = words.map((entry) => Math.max(0, Number(entry.count) || 0));
  const low = Math.sqrt(Math.min(...counts));
  const high = Math.sqrt(Math.max(...counts));
  return words.map((entry, i) => {
    const share = high > low ? (Math.sqrt(counts[i]) - low) / (high - low) : 0.5;
    return { word: String(entry.word), count: counts[i], size: Number((smallest + share * (largest - smallest)).toFixed(2)) };
  });
}

export function splitKeywords(keywords) {
  return String(keywords || '').split(',').map((word) => word.trim()).filter(Boolean);
}

// Returns the new keyword text, or null when the word is already in it.
export function addKeyword(keywords, word) {
  const list = splitKeywords(keywords);
  const clean = String(word || '').trim();
  if (!clean || list.some((entry) => entry.toLowerCase() === clean.toLowerCase())) return null;
  return [...list, clean].join(',');
}
