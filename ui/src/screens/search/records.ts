// The records of the search panel, read from the local API's answers with the shared member
// readers (a missing or mistyped member reads as its default).

import { object, text } from "../../client/records";

export interface SearchHit {
  entity_type: string;
  entity_id: string;
  name: string;
  content: string;
}

export function readSearchHit(value: unknown): SearchHit {
  const o = object(value);
  return { entity_type: text(o, "entity_type"), entity_id: text(o, "entity_id"), name: text(o, "name"), content: text(o, "content") };
}
