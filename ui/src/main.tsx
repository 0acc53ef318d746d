import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { captureBridgeToken } from "./client/bridge";
import "./index.css";

// First of all, the token leaves the address bar.
captureBridgeToken();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
