// The hooks screen's calls to the local API: the install of the project's hooks into an agent's
// own configuration (previewed as a dry run first) and its removal.

import { apiRequest } from "../../client/api";
import { p } from "../../client/endpoints";
import { readHookInstallResult } from "./records";

export interface AgentRequest {
  project_id: string;
  agent_id: string;
}

export const previewHookInstall = (body: AgentRequest) =>
  apiRequest("POST", p("/hooks/install?dry_run=true"), body).then(readHookInstallResult);
export const installHooks = (body: AgentRequest) => apiRequest("POST", p("/hooks/install"), body).then(readHookInstallResult);
export const uninstallHooks = (body: AgentRequest) => apiRequest("POST", p("/hooks/uninstall"), body).then(readHookInstallResult);
