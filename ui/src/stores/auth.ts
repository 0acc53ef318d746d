// The signed-in session. The session token lives in memory only and is never written to web
// storage; the API client reads it at the moment of each request. Validation and sign-out
// against the backend come with the sign-in gate; here are the fields and their setters.

import { create } from "zustand";

export interface Account {
  id: string;
  email: string;
}

interface AuthState {
  account: Account | null;
  sessionToken: string | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  setSession: (token: string, account: Account | null) => void;
  clearSession: () => void;
  setLoading: (loading: boolean) => void;
}

export const useAuthStore = create<AuthState>()((set) => ({
  account: null,
  sessionToken: null,
  isAuthenticated: false,
  isLoading: false,
  setSession: (sessionToken, account) => set({ sessionToken, account, isAuthenticated: true }),
  clearSession: () => set({ sessionToken: null, account: null, isAuthenticated: false }),
  setLoading: (isLoading) => set({ isLoading }),
}));
