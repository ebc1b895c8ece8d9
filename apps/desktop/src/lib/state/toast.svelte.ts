// The toast list: short notices in a corner, at most four at a time.

export type ToastKind = "info" | "success" | "error";

export interface ToastAction {
  label: string;
  run: () => void;
  primary?: boolean;
}

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
  detail?: string;
  warning?: string;
  actions?: ToastAction[];
}

/** What `show` takes: a toast without its id. */
export type ToastRequest = Omit<Toast, "id">;

const MAX_TOASTS = 4;

export class ToastState {
  items = $state.raw<Toast[]>([]);
  #nextId = 1;

  /** Adds a toast unless one of the same kind and text is shown already. */
  push(kind: ToastKind, text: string, detail?: string, timeout = 5000): number | null {
    if (this.items.some((t) => t.kind === kind && t.text === text)) return null;
    return this.#add({ kind, text, ...(detail !== undefined ? { detail } : {}) }, timeout);
  }

  info(text: string, detail?: string): number | null {
    return this.push("info", text, detail, 5000);
  }

  success(text: string, detail?: string): number | null {
    return this.push("success", text, detail, 5000);
  }

  error(text: string, detail?: string): number | null {
    return this.push("error", text, detail, 7000);
  }

  /** Replaces any toast with the same text and detail; without a timeout the
   *  toast stays until dismissed. */
  show(toast: ToastRequest, timeout?: number): number {
    this.items = this.items.filter((t) => !(t.text === toast.text && t.detail === toast.detail));
    return this.#add(toast, timeout);
  }

  dismiss(id: number): void {
    if (this.items.some((t) => t.id === id)) this.items = this.items.filter((t) => t.id !== id);
  }

  #add(toast: ToastRequest, timeout: number | undefined): number {
    const id = this.#nextId++;
    this.items = [...this.items.slice(-(MAX_TOASTS - 1)), { ...toast, id }];
    if (timeout !== undefined) setTimeout(() => this.dismiss(id), timeout);
    return id;
  }
}

export const toastState = new ToastState();
