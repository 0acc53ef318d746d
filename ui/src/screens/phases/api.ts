// The phase planner's call to the local API: a specification's decomposition into proposed
// phases. The decomposition's record stays shared: the novicoder screen reads it too.

import { apiRequest } from "../../client/api";
import { p } from "../../client/endpoints";
import { readDecomposition } from "../../client/records";

// The stack entries go as the project holds them (the model reads them as they are).
export interface DecomposeRequest {
  feature_description: string;
  tech_stack: readonly unknown[];
  constraints: string[];
  existing_phases: { name: string; description: string }[];
}
export const decomposeSpec = (body: DecomposeRequest) => apiRequest("POST", p("/llm/spec-decompose"), body).then(readDecomposition);
