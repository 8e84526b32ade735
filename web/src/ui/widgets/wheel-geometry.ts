// The key wheel's geometry in SVG user units: sectors on the circle of fifths, wedge paths and
// label points.

import { CIRCLE_OF_FIFTHS, wheelMinorRoot } from '../../engine/keys';

export const WHEEL_SIZE = 320;
export const WHEEL_CENTRE = 160;
export const FACE_RADIUS = 152;
export const CENTRE_RADIUS = 34;
export const OUTER_RING = [96, 150] as const;
export const INNER_RING = [40, 90] as const;
/** Half the wedge angle: sectors are 30° apart, leaving 2° gaps. */
const HALF_WEDGE = 14;

export interface Point {
  x: number;
  y: number;
}

/** Sector i's centre angle in degrees: sector 0 at the top, then clockwise. */
export const sectorAngle = (i: number) => 30 * i - 90;

export function polar(radius: number, degrees: number): Point {
  const a = (degrees * Math.PI) / 180;
  return { x: WHEEL_CENTRE + radius * Math.cos(a), y: WHEEL_CENTRE + radius * Math.sin(a) };
}

const fmt = (p: Point) => `${p.x.toFixed(2)} ${p.y.toFixed(2)}`;

/** The annulus segment of sector i between the radii, as SVG path text. */
export function wedgePath(i: number, inner: number, outer: number): string {
  const a0 = sectorAngle(i) - HALF_WEDGE;
  const a1 = sectorAngle(i) + HALF_WEDGE;
  return [
    `M ${fmt(polar(outer, a0))}`,
    `A ${outer} ${outer} 0 0 1 ${fmt(polar(outer, a1))}`,
    `L ${fmt(polar(inner, a1))}`,
    `A ${inner} ${inner} 0 0 0 ${fmt(polar(inner, a0))}`,
    'Z',
  ].join(' ');
}

export interface Wedge {
  sector: number;
  root: number;
  minor: boolean;
  path: string;
  label: Point;
  semitone: Point;
}

/** The 24 wedges: the 12 major keys of the outer ring, then their relative minors inside. */
export function wheelWedges(): Wedge[] {
  const out: Wedge[] = [];
  for (const minor of [false, true]) {
    CIRCLE_OF_FIFTHS.forEach((major, i) => {
      const [inner, outer] = minor ? INNER_RING : OUTER_RING;
      const at = polar(minor ? 65 : 123, sectorAngle(i));
      const label = { x: at.x, y: at.y - (minor ? 1 : 2) };
      out.push({
        sector: i,
        root: minor ? wheelMinorRoot(major) : major,
        minor,
        path: wedgePath(i, inner, outer),
        label,
        semitone: { x: label.x, y: label.y + (minor ? 11 : 13) },
      });
    });
  }
  return out;
}
