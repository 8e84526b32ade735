// A 2D context for tests that records every drawing call with the styles in force, so a frame
// can be checked as data. Text is measured as 5 px per character.

import type { Ctx2D } from './canvas';

export interface DrawCall {
  op: string;
  args: unknown[];
  fill: string;
  stroke: string;
  lineWidth: number;
  alpha: number;
  composite: string;
  dash: number[];
}

export const CHAR_WIDTH = 5;

export class RecordingContext {
  calls: DrawCall[] = [];
  fillStyle: string | CanvasGradient | CanvasPattern = '#000';
  strokeStyle: string | CanvasGradient | CanvasPattern = '#000';
  lineWidth = 1;
  lineCap: CanvasLineCap = 'butt';
  lineJoin: CanvasLineJoin = 'miter';
  font = '10px sans-serif';
  textAlign: CanvasTextAlign = 'start';
  textBaseline: CanvasTextBaseline = 'alphabetic';
  globalAlpha = 1;
  globalCompositeOperation: GlobalCompositeOperation = 'source-over';
  private dash: number[] = [];

  private record(op: string, args: unknown[]): void {
    this.calls.push({
      op,
      args,
      fill: String(this.fillStyle),
      stroke: String(this.strokeStyle),
      lineWidth: this.lineWidth,
      alpha: this.globalAlpha,
      composite: this.globalCompositeOperation,
      dash: this.dash,
    });
  }

  fillRect(...a: number[]) { this.record('fillRect', a); }
  clearRect(...a: number[]) { this.record('clearRect', a); }
  beginPath() { this.record('beginPath', []); }
  closePath() { this.record('closePath', []); }
  moveTo(...a: number[]) { this.record('moveTo', a); }
  lineTo(...a: number[]) { this.record('lineTo', a); }
  arc(...a: unknown[]) { this.record('arc', a); }
  quadraticCurveTo(...a: number[]) { this.record('quadraticCurveTo', a); }
  rect(...a: number[]) { this.record('rect', a); }
  fill() { this.record('fill', []); }
  stroke() { this.record('stroke', []); }
  fillText(text: string, x: number, y: number) { this.record('fillText', [text, x, y]); }
  measureText(text: string) { return { width: text.length * CHAR_WIDTH } as TextMetrics; }
  save() { this.record('save', []); }
  restore() { this.record('restore', []); }
  setTransform(...a: unknown[]) { this.record('setTransform', a); }
  setLineDash(d: number[]) { this.dash = [...d]; }
  putImageData(...a: unknown[]) { this.record('putImageData', a); }

  /** The context as the frame functions take it. */
  get ctx(): Ctx2D {
    return this as unknown as Ctx2D;
  }

  of(op: string): DrawCall[] {
    return this.calls.filter((c) => c.op === op);
  }

  texts(): string[] {
    return this.of('fillText').map((c) => c.args[0] as string);
  }

  /** fillRects that cover pixel column x (in CSS px). */
  rectsAt(x: number): DrawCall[] {
    return this.of('fillRect').filter((c) => {
      const [rx, , w] = c.args as number[];
      return (rx as number) <= x && x < (rx as number) + (w as number);
    });
  }
}
