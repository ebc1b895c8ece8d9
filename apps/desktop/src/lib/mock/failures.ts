// The server's and the client core's error records as the demo backend throws
// them: the page's error form {code, message, ...}.
import type { ErrorInfo } from "../errors";

export function apiError(code: number, message: string, extra: Record<string, unknown> = {}): ErrorInfo {
  return { code, message, ...extra };
}

export const unauthorized = () => apiError(40100, "unauthorized");
export const notFound = (message = "not found") => apiError(40400, message);
export const forbidden = (message = "missing permissions") => apiError(40300, message);

/** The validation error 40000 with field errors. */
export function invalid(...errors: { field: string; message: string }[]): ErrorInfo {
  return apiError(40000, "invalid request", { errors });
}

export const invalidField = (field: string, message: string) => invalid({ field, message });

export function planLimit(message: string, key: string, extra: Record<string, unknown> = {}): ErrorInfo {
  return apiError(40301, message, { key, ...extra });
}

export const internal = () => apiError(50000, "internal server error");
