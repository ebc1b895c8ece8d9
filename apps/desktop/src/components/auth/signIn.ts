// The sign-in form's rules: what is checked before anything is sent, and how
// a refused sign-in or registration becomes messages on the form.
import { ServerErrorCode, type ErrorInfo } from "../../lib/errors";
import { isValidEmail, isValidUsername } from "../../lib/rules";
import { errorText, texts } from "../../lib/texts";

export type Mode = "login" | "register";
export type Field = "username" | "email" | "password" | "password2";
export type FieldErrors = Partial<Record<Field, string>>;

export interface FormValues {
  handle: string;
  email: string;
  password: string;
  password2: string;
}

/** The last availability answer per field: true free, false taken. */
export type Availability = Partial<Record<"username" | "email", boolean>>;

export function validate(mode: Mode, values: FormValues, taken: Availability): FieldErrors {
  const errors: FieldErrors = {};
  if (mode === "login") {
    if (values.handle.trim() === "") errors.username = texts.auth.errHandle;
  } else {
    if (!isValidUsername(values.handle.trim())) errors.username = texts.auth.errUsername;
    if (!isValidEmail(values.email.trim())) errors.email = texts.auth.errEmail;
    if (values.password2 !== values.password) errors.password2 = texts.auth.errPasswordMatch;
    if (!errors.username && taken.username) errors.username = texts.auth.errUsernameTaken;
    if (!errors.email && taken.email) errors.email = texts.auth.errEmailTaken;
  }
  // Counted as typed: a password may begin or end with blanks.
  const length = [...values.password].length;
  if (length < 8 || length > 128) errors.password = texts.auth.errPassword;
  return errors;
}

export interface Refusal {
  formError: string;
  fieldErrors: FieldErrors;
}

function entries(value: unknown): Array<{ field: string; message: string }> {
  if (!Array.isArray(value)) return [];
  return value.flatMap((e) =>
    e !== null && typeof e === "object" && typeof (e as { field?: unknown }).field === "string"
      ? [{ field: (e as { field: string }).field, message: String((e as { message?: unknown }).message ?? "") }]
      : [],
  );
}

/** Messages for a failed sign-in or registration. */
export function mapRefusal(error: ErrorInfo): Refusal {
  if (error.code === ServerErrorCode.UNAUTHORIZED) return { formError: texts.auth.errBadLogin, fieldErrors: {} };
  if (error.code !== ServerErrorCode.VALIDATION) return { formError: errorText(error), fieldErrors: {} };
  const fieldErrors: FieldErrors = {};
  let first: string | null = null;
  for (const { field, message } of entries(error.errors)) {
    const taken = message.includes("taken");
    let text: string;
    if (field === "username") text = taken ? texts.auth.errUsernameTaken : texts.auth.errUsername;
    else if (field === "email") text = taken ? texts.auth.errEmailTaken : texts.auth.errEmail;
    else if (field === "password") text = texts.auth.errPassword;
    else continue;
    fieldErrors[field] = text;
    first ??= text;
  }
  return { formError: first ?? texts.errors.validation, fieldErrors };
}
