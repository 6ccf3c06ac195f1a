// Does nothing and exits with code 0, since main returning without a value yields 0.
int main(){}
