// The tickets screen's calls to the local API, and its cached reads (with the shared ones).

import { queryOptions } from "@tanstack/react-query";
import { apiRequest } from "../../client/api";
import { p } from "../../client/endpoints";
import { id, keys as sharedKeys, present, queries as sharedQueries } from "../../client/queries";
import { readTaskReports } from "./records";

export const listTaskReports = (taskId: string) => apiRequest("GET", p(`/tasks/${taskId}/reports`)).then(readTaskReports);

export const keys = {
  ...sharedKeys,
  taskReports: (taskId: string | null | undefined) => ["task-reports", taskId] as const,
};

export const queries = {
  ...sharedQueries,
  taskReports: (taskId: string | null | undefined) =>
    queryOptions({ queryKey: keys.taskReports(taskId), queryFn: () => listTaskReports(id(taskId)), enabled: present(taskId) }),
};
