// Finding lines in the console: a query read as text and, where it spells bytes, as hex; the
// matches among the lines the filters show, kept as lines come; a current match to step from.

import { bytesToHex, bytesToPrintable } from "./codec.js";

/**
 * What a search is for: the query as typed, and, when it reads as bytes ("4e 44", "0x4E44"),
 * the same bytes spelled as the console spells them ("4E 44").
 */
export function searchTerms(query) {
  const text = query.trim().toLowerCase();
  if (!text) return null;
  const digits = text.replace(/0x/g, "").replace(/[\s,:]+/g, "");
  const hex = /^[0-9a-f]+$/.test(digits) && digits.length % 2 === 0 ? digits.match(/../g).join(" ").toUpperCase() : null;
  return { text, hex };
}

/** Whether a console entry matches the terms: its bytes as hex or as text, or its own text. */
export function entryMatches(e, terms) {
  if (e.bytes) {
    if (terms.hex && bytesToHex(e.bytes).includes(terms.hex)) return true;
    if (bytesToPrintable(e.bytes, Infinity).toLowerCase().includes(terms.text)) return true;
  }
  return !!e.text && e.text.toLowerCase().includes(terms.text);
}

export class ConsoleSearch {
  constructor() {
    this.terms = null;
    this.forget();
  }

  setQuery(query) {
    this.terms = searchTerms(query);
    this.forget();
  }

  /** The matches are looked for again (the filters changed, the log was cleared). */
  forget() {
    this.hits = null;
    this.set = new Set();
    this.at = -1;
    this.current = undefined;
  }

  /**
   * The references of the lines shown that match, oldest first. Kept as lines come: only lines
   * recorded since the last look are searched (a search left open costs nothing per render).
   */
  matches(log) {
    if (!this.terms) return [];
    if (!this.hits) {
      this.hits = [];
      this.set = new Set();
      this.upTo = -Infinity;
      this.dropped = log.total - log.size;
    }
    if (this.upTo !== log.latest) {
      const from = this.upTo === -Infinity ? 0 : log.shown(this.upTo);
      for (const ref of log.slice(from, log.shown() - from)) {
        if (!entryMatches(log.at(ref), this.terms)) continue;
        this.hits.push(ref);
        this.set.add(ref);
      }
      this.upTo = log.latest;
    }
    // Lines pushed out of the log leave the matches too.
    if (log.total - log.size !== this.dropped) {
      this.dropped = log.total - log.size;
      this.hits = this.hits.filter((ref) => log.has(ref));
      this.set = new Set(this.hits);
    }
    return this.hits;
  }

  /** The next (+1) or previous (-1) match from the current one, wrapping; undefined if none. */
  step(log, direction) {
    const hits = this.matches(log);
    if (!hits.length) {
      this.at = -1;
      this.current = undefined;
      return undefined;
    }
    const from = this.current === undefined ? -1 : hits.indexOf(this.current);
    const at = from < 0 ? (direction > 0 ? 0 : hits.length - 1) : (from + direction + hits.length) % hits.length;
    this.at = at;
    this.current = hits[at];
    return this.current;
  }

  isMatch(ref) {
    return !!this.terms && this.set.has(ref);
  }

  isCurrent(ref) {
    return this.at >= 0 && this.current === ref;
  }
}
