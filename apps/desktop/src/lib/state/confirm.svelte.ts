// The one yes-or-no question the page may ask at a time.

export interface ConfirmRequest {
  title: string;
  body: string;
  confirmLabel: string;
  danger?: boolean;
}

interface OpenQuestion extends ConfirmRequest {
  resolve: (answer: boolean) => void;
}

export class ConfirmState {
  current = $state.raw<OpenQuestion | null>(null);

  /** A question still open is answered with false first. */
  ask(request: ConfirmRequest): Promise<boolean> {
    this.answer(false);
    return new Promise<boolean>((resolve) => {
      this.current = { ...request, resolve };
    });
  }

  answer(value: boolean): void {
    const open = this.current;
    if (!open) return;
    this.current = null;
    open.resolve(value);
  }
}

export const confirmState = new ConfirmState();
