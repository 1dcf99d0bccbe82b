// Locale set-up of the programs that compare and lower-case words: every
// category from the environment, and a warning when a locale it names is
// not installed (the C library then silently keeps "C", which counts
// "École" and "école" apart).

#ifndef VERBAMILL_REDUCER_LOCALESETUP_H_
#define VERBAMILL_REDUCER_LOCALESETUP_H_

// Sets every locale category from the environment (LC_ALL, LC_<category>,
// LANG). When one of them cannot be set, takes each category that can be,
// and writes one line to standard error, "<program>: warning: locale 'X' is
// not available; using 'Y'", naming what the environment asked for and
// what the collation now uses. Returns false when it warned.
bool set_locale_from_environment(const char *program);

#endif  // VERBAMILL_REDUCER_LOCALESETUP_H_
