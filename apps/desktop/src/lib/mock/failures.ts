// The server's and the client core's error records as the demo backend throws
// them: the page's error form {code, message, ...}.
import { ServerErrorCode, type ErrorInfo } from "../errors";

export function apiError(code: number, message: string, extra: Record<string, unknown> = {}): ErrorInfo {
  return { code, message, ...extra };
}

export const unauthorized = () => apiError(ServerErrorCode.UNAUTHORIZED, "unauthorized");
export const notFound = (message = "not found") => apiError(ServerErrorCode.NOT_FOUND, message);
export const forbidden = (message = "missing permissions") => apiError(ServerErrorCode.FORBIDDEN, message);

/** The validation error with field errors. */
export function invalid(...errors: { field: string; message: string }[]): ErrorInfo {
  return apiError(ServerErrorCode.VALIDATION, "invalid request", { errors });
}

export const invalidField = (field: string, message: string) => invalid({ field, message });

export function planLimit(message: string, key: string, extra: Record<string, unknown> = {}): ErrorInfo {
  return apiError(ServerErrorCode.PLAN_LIMIT_REACHED, message, { key, ...extra });
}

export const internal = () => apiError(ServerErrorCode.INTERNAL, "internal server error");
