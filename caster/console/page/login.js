// Operator login: the password goes to /api/login; the session comes back as an HttpOnly cookie.
"use strict";
document.getElementById("loginForm").addEventListener("submit", async (event) => {
  event.preventDefault();
  const error = document.getElementById("loginError");
  error.textContent = "";
  try {
    const res = await fetch("/api/login", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Corvane-Console": "1" },
      body: JSON.stringify({ password: document.getElementById("password").value }),
      credentials: "same-origin",
    });
    if (res.ok) {
      window.location.replace("/");
      return;
    }
    const body = await res.json().catch(() => ({}));
    error.textContent = body.error || "Login failed.";
  } catch (e) {
    error.textContent = "The caster cannot be reached.";
  }
});
