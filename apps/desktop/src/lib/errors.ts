// One error shape for everything that leaves the backend adapter, so stores
// and screens pick a text by code without knowing where the error came from.

/** Server codes the page reacts to; other server codes pass through unchanged. */
export const ServerErrorCode = {
  VALIDATION: 40000,
  UNAUTHORIZED: 40100,
  FORBIDDEN: 40300,
  PLAN_LIMIT_REACHED: 40301,
  NOT_FOUND: 40400,
  RATE_LIMITED: 42900,
  INTERNAL: 50000,
} as const;

export const ClientErrorCode = {
  NETWORK: 10001,
  TIMEOUT: 10002,
  NOT_SIGNED_IN: 10003,
  INVALID_SERVER_URL: 10004,
  PROTOCOL: 10005,
  STORAGE: 10006,
  VOICE: 10007,
  AUDIO: 10008,
  SIGNED_OUT: 10009,
  GATEWAY_CLOSED: 10010,
  NOT_IN_VOICE: 10011,
  TOO_LARGE: 10012,
  NO_SPACE: 10013,
} as const;

export const DesktopErrorCode = {
  VIEWER: 10101,
  SCREEN_PERMISSION: 10102,
} as const;

/** Codes made only on the page. */
export const PageErrorCode = {
  NOT_IMPLEMENTED: "notImplemented",
  UNKNOWN: "unknown",
} as const;

export interface ErrorInfo {
  code: number | string;
  message: string;
  retryAfterMs?: number;
  key?: string;
  errors?: unknown;
  [extra: string]: unknown;
}

export function isErrorInfo(value: unknown): value is { code: number | string; [key: string]: unknown } {
  if (value === null || typeof value !== "object") return false;
  if (!("code" in value)) return false;
  const code = (value as { code: unknown }).code;
  return typeof code === "number" || typeof code === "string";
}

// The shell refuses a command it does not know with "Command {} not found".
const UNKNOWN_COMMAND = /command .* not found/i;

export function normalizeError(value: unknown): ErrorInfo {
  if (isErrorInfo(value)) {
    const copy: ErrorInfo = { ...value, message: "" };
    copy.message = typeof value.message === "string" ? value.message : "";
    return copy;
  }
  let message = "";
  if (value instanceof Error) message = typeof value.message === "string" ? value.message : "";
  else if (typeof value === "string") message = value;
  if (UNKNOWN_COMMAND.test(message)) return { code: PageErrorCode.NOT_IMPLEMENTED, message };
  return { code: PageErrorCode.UNKNOWN, message };
}
