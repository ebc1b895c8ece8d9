import { describe, expect, it } from "vitest";
import { mapRefusal, validate, type FormValues } from "../../../src/components/auth/signIn";
import { texts } from "../../../src/lib/texts";

const a = texts.auth;
const ok: FormValues = { handle: "zeynep", email: "z@ornek.com", password: "12345678", password2: "12345678" };

describe("sign-in validation", () => {
  it.each([
    ["a valid login", "login", {}, {}],
    ["blank handle", "login", { handle: "   " }, { username: a.errHandle }],
    ["7-character password", "login", { password: "1234567" }, { password: a.errPassword }],
    ["129-character password", "login", { password: "x".repeat(129) }, { password: a.errPassword }],
    ["blank-padded password counts its blanks", "login", { password: "  123456" }, {}],
    ["login ignores the register-only fields", "login", { handle: "a b", email: "", password2: "x" }, {}],
    ["a valid registration", "register", {}, {}],
    ["33-character user name", "register", { handle: "a".repeat(33) }, { username: a.errUsername }],
    ["user name with a space", "register", { handle: "ze ynep" }, { username: a.errUsername }],
    ["user name trimmed first", "register", { handle: "  zeynep  " }, {}],
    ["non-ASCII letter", "register", { handle: "çağrı" }, { username: a.errUsername }],
    ["e-mail without a dot", "register", { email: "z@ornek" }, { email: a.errEmail }],
    ["repeat differs", "register", { password2: "12345679" }, { password2: a.errPasswordMatch }],
  ] as const)("%s", (_name, mode, change, expected) => {
    expect(validate(mode, { ...ok, ...change }, {})).toEqual(expected);
  });

  it("reports a taken name or address only when the value is otherwise valid", () => {
    expect(validate("register", ok, { username: true, email: true })).toEqual({
      username: a.errUsernameTaken,
      email: a.errEmailTaken,
    });
    expect(validate("register", { ...ok, handle: "x" }, { username: true })).toEqual({ username: a.errUsername });
    expect(validate("login", ok, { username: true })).toEqual({});
  });
});

describe("server refusals", () => {
  it("turns 40100 into the bad-login message", () => {
    expect(mapRefusal({ code: 40100, message: "unauthorized" })).toEqual({ formError: a.errBadLogin, fieldErrors: {} });
  });

  it("puts validation entries under their fields and repeats the first as the form message", () => {
    const got = mapRefusal({
      code: 40000,
      message: "invalid request",
      errors: [
        { field: "username", message: "already taken" },
        { field: "inviteCode", message: "bad" },
        { field: "password", message: "too short" },
      ],
    });
    expect(got).toEqual({ formError: a.errUsernameTaken, fieldErrors: { username: a.errUsernameTaken, password: a.errPassword } });
  });

  it.each([
    [[{ field: "email", message: "already taken" }], { email: a.errEmailTaken }, a.errEmailTaken],
    [[{ field: "email", message: "not a valid email address" }], { email: a.errEmail }, a.errEmail],
    [[{ field: "username", message: "invalid" }], { username: a.errUsername }, a.errUsername],
    [[{ field: "other", message: "x" }], {}, texts.errors.validation],
    [undefined, {}, texts.errors.validation],
  ])("validation entries %j", (errors, fieldErrors, formError) => {
    expect(mapRefusal({ code: 40000, message: "", errors })).toEqual({ formError, fieldErrors });
  });

  it("shows any other failure with its general text", () => {
    expect(mapRefusal({ code: 10001, message: "connect failed" })).toEqual({ formError: texts.errors.network, fieldErrors: {} });
  });
});
