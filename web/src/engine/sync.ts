// The pure rules of sync: where a follower must stand so that its next grid line comes with the
// lead's, wrapping of phase differences, and the learned scheduling lead.

import { nextGridLine } from './grid';

/** A phase difference brought into (−0.5, 0.5]. */
export function wrapPhase(d: number): number {
  if (d > 0.5) return d - 1;
  if (d <= -0.5) return d + 1;
  return d;
}

/**
 * The follower's landing position: it reaches its next line D exactly when the lead reaches its
 * own next line. A negative landing moves on to the following lines (at most one pass).
 */
export function syncLandingPosition(
  leadPosition: number,
  followerPosition: number,
  leadLines: readonly number[],
  followerLines: readonly number[],
  leadRate: number,
  followerRate: number,
): number {
  const l = nextGridLine(leadLines, leadPosition) ?? leadPosition;
  const wait = Math.max(0, (l - leadPosition) / leadRate);
  let d = nextGridLine(followerLines, followerPosition) ?? followerPosition;
  let landing = d - wait * followerRate;
  for (let i = 0; landing < 0 && i < followerLines.length; i++) {
    d = nextGridLine(followerLines, d + 0.001) ?? d;
    landing = d - wait * followerRate;
  }
  return landing;
}

export const DEFAULT_LEAD = 0.05;
const LEAD_MIN = -0.005;
const LEAD_MAX = 0.25;

/** The learned lead after one measurement; a measurement outside [−5 ms, 250 ms] is ignored. */
export function learnLead(learned: number | null, sample: number): number | null {
  if (!(sample >= LEAD_MIN && sample <= LEAD_MAX)) return learned;
  const next = learned === null ? sample : 0.6 * learned + 0.4 * sample;
  return Math.max(0, next);
}
